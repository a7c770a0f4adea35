// A guest camera driver in a few lines, against the test camera front end started as a process
// of its own: the guest sets 640 x 480, switches streaming on (retrying until the front end has
// connected), asks for its four slots and, on each interrupt, takes every filled slot and asks for
// it again, until eight frames have come. Then it switches streaming off; the front end checks
// that it was told to start with 640 x 480 and to stop.
#include <windows.h>

#include <cstdio>
#include <string>

#include "devices/camera/camera_device.h"
#include "testbench/camera/frame_pattern.h"
#include "testbench/camera/frontend_process.h"
#include "testbench/demo_scenarios.h"

namespace demo {

namespace {

constexpr uint32_t kFrames = 8;
constexpr DWORD kConnectMs = 10000;
constexpr DWORD kStreamMs = 20000;

uint32_t SlotWord(tb::Device& device, uint32_t slot) {
    return __atomic_load_n(reinterpret_cast<uint32_t*>(device.Shared(1)) + slot, __ATOMIC_ACQUIRE);
}

// Which of the front end's frames a slot holds, judged by its first bytes; -1 for none.
int FrameIn(tb::Device& device, uint32_t slot) {
    const uint8_t* bytes = device.Shared(2) + slot * kCameraSlotSize;
    for (uint32_t frame = 0; frame < kFrames; ++frame) {
        bool same = true;
        for (uint32_t k = 0; k < 64 && same; ++k) {
            same = bytes[k] == camera_test::FrameByte(frame, k);
        }
        if (same) {
            return static_cast<int>(frame);
        }
    }
    return -1;
}

}  // namespace

void Camera(tb::Monitor&, tb::Device& device) {
    // The manager's start is silent in the release log; its section and pipe show it.
    const std::wstring pid = std::to_wstring(GetCurrentProcessId());
    const std::wstring section = L"Local\\orvdevices-camera-memory-" + pid;
    const std::wstring pipe = L"\\\\.\\pipe\\orvdevices-camera-" + pid;
    HANDLE mapping = OpenFileMappingW(FILE_MAP_READ, FALSE, section.c_str());
    const bool listening = WaitNamedPipeW(pipe.c_str(), 1000) != FALSE;
    if (mapping != nullptr && listening) {
        std::printf(
            "   host: camera manager started (\"Camera\" is 1): section %ls there, pipe %ls "
            "waiting for a front end\n",
            section.c_str(), pipe.c_str());
    } else {
        std::printf("   host: no camera manager: section %ls %s, pipe %ls %s\n", section.c_str(),
                    mapping != nullptr ? "found" : "missing", pipe.c_str(),
                    listening ? "waiting" : "not waiting");
    }
    if (mapping != nullptr) {
        CloseHandle(mapping);
    }
    std::printf("== guest camera driver: 640 x 480, streaming, frames from a front-end process\n");
    camera_test::FrontEnd frontEnd(L"stream width=640 height=480 frames=8 bytes=614400");
    std::printf("   host: camera front end %s\n", frontEnd.started() ? "started" : "not started");
    std::fflush(stdout);
    device.Write32(kCameraRegWidth, 640);
    device.Write32(kCameraRegHeight, 480);
    const uint32_t on = kCameraControlIrqEnable | kCameraControlStreaming;
    const ULONGLONG connectBy = GetTickCount64() + kConnectMs;
    while ((device.Read32(kCameraRegControl) & kCameraControlStreaming) == 0 &&
           GetTickCount64() < connectBy) {
        device.Write32(kCameraRegControl, on);
        Sleep(10);
    }
    std::printf("   guest: control 0x%x written, reads 0x%x\n", static_cast<unsigned>(on),
                static_cast<unsigned>(device.Read32(kCameraRegControl)));
    for (uint32_t slot = 0; slot < kCameraSlotCount; ++slot) {
        device.Write32(kCameraRegRequest, slot);
    }
    std::printf("   guest: slots 0 to 3 requested\n");
    std::fflush(stdout);

    uint32_t received = 0;
    Seen().cameraWanted = kFrames;
    const ULONGLONG streamBy = GetTickCount64() + kStreamMs;
    while (received < kFrames && GetTickCount64() < streamBy) {
        if (!device.WaitIrqLevel(1, 100)) {
            continue;
        }
        device.Write32(kCameraRegStatus, 0);  // first, so a slot filled meanwhile raises it again
        for (uint32_t slot = 0; slot < kCameraSlotCount && received < kFrames; ++slot) {
            if (SlotWord(device, slot) != kCameraSlotFilled) {
                continue;
            }
            ++received;
            std::printf("   guest: interrupt, slot %u filled with frame %d (%u bytes)\n",
                        static_cast<unsigned>(slot), FrameIn(device, slot),
                        static_cast<unsigned>(kCameraSlotSize));
            device.Write32(kCameraRegRequest, slot);
        }
        std::fflush(stdout);
    }
    Seen().cameraFrames = received;
    device.Write32(kCameraRegControl, kCameraControlIrqEnable);
    std::printf("   guest: %u frames received, control 0x%x written (streaming off)\n",
                static_cast<unsigned>(received), static_cast<unsigned>(kCameraControlIrqEnable));
    const DWORD code = frontEnd.Wait(kStreamMs);
    std::printf("   host: front end ended with %lu (0: told to start with 640 x 480 and to stop)\n",
                static_cast<unsigned long>(code));
    std::fflush(stdout);
}

}  // namespace demo
