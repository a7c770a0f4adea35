// A guest frame-buffer driver in a few lines: it reads the configured geometry, enables the
// device and draws a few frames, each a colour gradient with a square that moves from frame to
// frame, marking each ready in the frame header. A front-end process of its own opens the mirror
// section by name, receives each frame and saves it as a BMP; the guest draws its next frame once
// the front end has saved the last.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "core/guest_word.h"
#include "devices/framebuffer/video_device.h"
#include "devices/framebuffer/video_manager.h"
#include "testbench/demo_scenarios.h"
#include "testbench/framebuffer/frontend_process.h"
#include "testbench/registry.h"

namespace demo {

namespace {

constexpr uint32_t kWidth = 640;
constexpr uint32_t kHeight = 360;
constexpr uint32_t kDataOffset = 0x1000;  // the page after the header
constexpr unsigned kFrames = 3;
constexpr DWORD kFrameTimeoutMs = 5000;

// The geometry the product's installer would have left for the VM.
void SetGeometry() {
    HKEY key = nullptr;
    const std::wstring path = tb::KeyPath(tb::Key::FrameBuffer);
    if (RegCreateKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    const struct {
        const wchar_t* name;
        DWORD value;
    } kValues[] = {{L"GuestWidth", kWidth}, {L"GuestHeight", kHeight}, {L"Depth", 32}};
    for (const auto& v : kValues) {
        RegSetValueExW(key, v.name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&v.value),
                       sizeof(v.value));
    }
    RegCloseKey(key);
}

// Frame n: red grows to the right, green downwards, and a white square stands a little further
// right in each frame.
void Draw(uint8_t* frameBuffer, uint32_t width, uint32_t height, unsigned n) {
    uint32_t* pixels = reinterpret_cast<uint32_t*>(frameBuffer + kDataOffset);
    const uint32_t side = height / 3;
    const uint32_t left = width / 8 + n * (width / 4);
    const uint32_t top = height / 3;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            const bool square = x >= left && x < left + side && y >= top && y < top + side;
            const uint32_t red = x * 255 / width;
            const uint32_t green = y * 255 / height;
            pixels[y * width + x] = square ? 0x00ffffffu : (red << 16) | (green << 8) | 0x40u;
        }
    }
}

void MarkReady(uint8_t* frameBuffer, uint32_t width, uint32_t height, unsigned n) {
    VideoFrameHeader& header = *reinterpret_cast<VideoFrameHeader*>(frameBuffer);
    StoreWord(header.magic, kVideoFrameMagic);
    StoreWord(header.opaque, n);
    StoreWord(header.dataOffset, kDataOffset);
    StoreWord(header.layout, height << kVideoLayoutLinesShift);
    StoreWord(header.pitch, width * 4);
    StoreWord(header.ready, 1);  // last: the frame is complete
}

// The pictures' names: video-frame-<n>.bmp for the demo that holds them, or, while another demo
// holds them (make demo beside the demo test of make test, both in one build directory),
// video-frame-<process id>-<n>.bmp, so that neither deletes nor overwrites the other's pictures.
// They stay held until this process ends, so that the paths of the summary stay this run's.
std::wstring PicturePrefix() {
    static const bool held = [] {
        // Never closed: held to the process's end. A demo that was killed leaves the mutex
        // abandoned, and the next demo takes it as it is.
        HANDLE names = CreateMutexW(nullptr, FALSE, L"Local\\orvdevices-demo-pictures");
        const DWORD taken = names != nullptr ? WaitForSingleObject(names, 0) : WAIT_FAILED;
        return taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED;
    }();
    return held ? L"video-frame" : L"video-frame-" + std::to_wstring(GetCurrentProcessId());
}

}  // namespace

void Video(tb::Monitor&, tb::Device& device) {
    SetGeometry();
    std::printf("== guest frame-buffer driver: geometry, enable, %u frames to the front end\n",
                kFrames);
    const uint32_t width = device.Read32(kVideoRegWidth);
    const uint32_t height = device.Read32(kVideoRegHeight);
    std::printf("   guest: width %u, height %u, depth %u\n", static_cast<unsigned>(width),
                static_cast<unsigned>(height),
                static_cast<unsigned>(device.Read32(kVideoRegDepth)));
    std::fflush(stdout);
    if (width == 0 || height == 0 ||
        uint64_t{width} * height * 4 + kDataOffset > kVideoBufferSize) {
        std::printf("   guest: no usable geometry\n");
        return;
    }

    const std::wstring ackName =
        L"Local\\orvdevices-demo-frame-saved-" + std::to_wstring(GetCurrentProcessId());
    HANDLE saved = CreateEventW(nullptr, FALSE, FALSE, ackName.c_str());
    // The front end runs in this program's folder, the build directory, and saves there.
    const std::wstring prefix = PicturePrefix();
    auto picture = [&](unsigned n) { return prefix + L"-" + std::to_wstring(n) + L".bmp"; };
    for (unsigned n = 1; n <= kFrames; ++n) {
        DeleteFileW(picture(n).c_str());  // an earlier run's, which would pass for this one's
    }
    tb::FrontEndProcess frontEnd;
    if (saved == nullptr || !frontEnd.Start(prefix, kFrames, kFrameTimeoutMs, ackName)) {
        std::printf("   cannot start the front end\n");
        if (saved != nullptr) {
            CloseHandle(saved);
        }
        return;
    }

    uint8_t* frameBuffer = device.Shared(1);
    device.Write32(kVideoRegEnable, 1);
    for (unsigned n = 1; n <= kFrames; ++n) {
        Draw(frameBuffer, width, height, n - 1);
        MarkReady(frameBuffer, width, height, n);
        ++Seen().framesDrawn;
        std::printf("   guest: frame %u drawn and marked ready\n", n);
        std::fflush(stdout);
        if (WaitForSingleObject(saved, kFrameTimeoutMs) != WAIT_OBJECT_0) {
            std::printf("   guest: the front end did not take frame %u\n", n);
            break;
        }
    }
    const int exitCode = frontEnd.Wait(kFrameTimeoutMs);
    CloseHandle(saved);
    std::printf("   front end ended with %d; the summary at the end gives its pictures' paths\n",
                exitCode);
    for (unsigned n = 1; n <= kFrames; ++n) {
        const std::wstring name = picture(n);
        wchar_t full[MAX_PATH];
        if (GetFileAttributesW(name.c_str()) != INVALID_FILE_ATTRIBUTES &&
            GetFullPathNameW(name.c_str(), MAX_PATH, full, nullptr) != 0) {
            Seen().framesSaved.push_back(HostPath(full));
        }
    }
    std::fflush(stdout);
}

}  // namespace demo
