// A front end of the frame mirror, as a separate process: opens the monitor's mirror section by
// name, waits for each delivered frame, takes it and saves it as a BMP.
//
//   video_frontend.exe <monitor pid> <picture path prefix> [frames] [timeout ms] [ack event]
//
// Frame n is saved as <prefix>-<n>.bmp. When an event name is given, the event is set after each
// saved frame, so that the party driving the guest can pace its frames. Exit code 0 when every
// frame was received and saved.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

#include "testbench/framebuffer/mirror_client.h"

int wmain(int argc, wchar_t** argv) {
    if (argc < 3) {
        std::fprintf(stderr,
                     "usage: video_frontend <monitor pid> <path prefix> [frames] "
                     "[timeout ms] [ack event]\n");
        return 2;
    }
    const DWORD pid = static_cast<DWORD>(std::wcstoul(argv[1], nullptr, 10));
    const std::wstring prefix = argv[2];
    const unsigned frames =
        argc > 3 ? static_cast<unsigned>(std::wcstoul(argv[3], nullptr, 10)) : 1;
    const DWORD timeoutMs =
        argc > 4 ? static_cast<DWORD>(std::wcstoul(argv[4], nullptr, 10)) : 10000;
    HANDLE ack = argc > 5 ? OpenEventW(EVENT_MODIFY_STATE, FALSE, argv[5]) : nullptr;

    tb::MirrorClient mirror;
    DWORD error = 0;
    if (!mirror.Open(pid, &error)) {
        std::printf("   front end: cannot open %ls: %lu\n", tb::VideoMirrorName(pid).c_str(),
                    static_cast<unsigned long>(error));
        return 1;
    }
    std::printf("   front end: opened %ls\n", tb::VideoMirrorName(pid).c_str());
    std::fflush(stdout);

    for (unsigned n = 1; n <= frames; ++n) {
        if (!mirror.WaitReady(timeoutMs)) {
            std::printf("   front end: no frame %u within %lu ms\n", n,
                        static_cast<unsigned long>(timeoutMs));
            return 1;
        }
        tb::MirrorFrame frame;
        if (!mirror.Take(&frame)) {
            std::printf("   front end: frame %u: header out of range, dropped\n", n);
            return 1;
        }
        const std::wstring path = prefix + L"-" + std::to_wstring(n) + L".bmp";
        const bool saved = tb::SaveFrameAsBmp(frame, path);
        std::printf("   front end: frame %u (opaque %u): %u x %u, pitch %u, offset 0x%x, %s %ls\n",
                    n, static_cast<unsigned>(frame.header.opaque),
                    static_cast<unsigned>(frame.header.pitch / 4),
                    static_cast<unsigned>(frame.lines()), static_cast<unsigned>(frame.header.pitch),
                    static_cast<unsigned>(frame.header.dataOffset),
                    saved ? "saved as" : "could not save", path.c_str());
        std::fflush(stdout);
        if (!saved) {
            return 1;
        }
        if (ack != nullptr) {
            SetEvent(ack);
        }
    }
    return 0;
}
