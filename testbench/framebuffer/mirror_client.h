// The front end's side of the frame mirror: opens the monitor's mirror section by name, waits for
// a delivered frame, takes a copy of it and can save it as a picture. Used by the front-end
// process and by the tests and benchmarks that look at the mirror from the host.
//
// Everything read from the section was written by the guest: the header is read once and its
// range checked before a pixel is touched.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "devices/framebuffer/video_manager.h"

namespace tb {

// "Local\orvdevices-video-memory-<pid>".
std::wstring VideoMirrorName(DWORD monitorProcessId);

// A frame as the front end received it.
struct MirrorFrame {
    VideoFrameHeader header;      // as read from the mirror, ready word included
    std::vector<uint8_t> pixels;  // pitch x lines bytes from the header's data offset
    uint32_t lines() const {
        return (header.layout >> 6) & 0x1fff;  // bits 6 to 18
    }
};

class MirrorClient {
  public:
    MirrorClient() = default;
    ~MirrorClient();
    MirrorClient(const MirrorClient&) = delete;
    MirrorClient& operator=(const MirrorClient&) = delete;

    // Opens and maps the monitor's section; false with the system's error code otherwise.
    bool Open(DWORD monitorProcessId, DWORD* error = nullptr);
    void Close();
    bool open() const { return view_ != nullptr; }
    // The whole mapped section, 0x11ce000 bytes.
    uint8_t* view() const { return static_cast<uint8_t*>(view_); }
    uint32_t& readyWord() const;

    // Waits until the mirror's ready word is 1; false after the time limit.
    bool WaitReady(DWORD timeoutMs) const;
    // Copies the delivered frame out and sets the ready word back to 0, which takes it. False
    // when the header has no magic or describes a range outside the section.
    bool Take(MirrorFrame* frame);

  private:
    HANDLE section_ = nullptr;
    void* view_ = nullptr;
};

// Saves 32-bit pixels (blue, green, red, unused in memory) as a 24-bit BMP; the width is the
// frame's pitch over 4. False when the frame is empty or the file cannot be written.
bool SaveFrameAsBmp(const MirrorFrame& frame, const std::wstring& path);

}  // namespace tb
