// What the frame-buffer device's tests share: a constructed and placed device, the mirror section
// as a front end sees it, and the guest's side of the frame header.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "core/guest_word.h"
#include "devices/framebuffer/video_device.h"
#include "devices/framebuffer/video_manager.h"
#include "testbench/framebuffer/mirror_client.h"
#include "testbench/monitor.h"
#include "testbench/release_log.h"
#include "testbench/time_limits.h"

namespace video_test {

using Lines = std::vector<std::string>;

constexpr char kEnableLine[] = "%s -> %p";
constexpr char kStarting[] = "Starting video manager thread";
constexpr char kStopping[] = "Stopping video manager thread";
constexpr DWORD kWaitMs = 5000;  // limit of every wait for something that must happen

// Waits until the condition holds; false after the time limit.
template <typename Condition>
bool WaitUntil(Condition condition, DWORD timeoutMs = kWaitMs) {
    return tb::WaitUntil(condition, timeoutMs);
}

// Lets the copy thread look at the header a few times. Only for checks that something does NOT
// happen, where there is no condition to wait for.
inline void LetPassesGo(int passes = 4) {
    Sleep(static_cast<DWORD>(passes) * kVideoPollMs + 10);
}

inline std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

inline std::string EnableLine(const void* buffer) {
    return tb::Format(kEnableLine, "VideoManager::EnableWithBuffer", buffer);
}

// A layout word with the number of lines and no other bit.
inline uint32_t LayoutOf(uint32_t lines) {
    return lines << kVideoLayoutLinesShift;
}

// Fills n bytes with a pattern that differs from offset to offset and from seed to seed.
inline void Fill(uint8_t* at, size_t n, uint32_t seed) {
    for (size_t i = 0; i < n; ++i) {
        at[i] = static_cast<uint8_t>((i * 31 + seed * 7 + (i >> 12)) | 1);  // never 0
    }
}

// True when [from, to) of the buffer is all zeros.
inline bool AllZero(const uint8_t* buffer, size_t from, size_t to) {
    for (size_t i = from; i < to; ++i) {
        if (buffer[i] != 0) {
            return false;
        }
    }
    return true;
}

// The device as the monitor builds it before the guest runs, and the mirror opened by name as
// the front end opens it; the log is cleared.
class VideoDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        monitor.Register();
        dev = &monitor.ConstructAndPlace("orvvideo");
        ASSERT_EQ(0, dev->constructStatus());
        DWORD error = 0;
        ASSERT_TRUE(mirror.Open(GetCurrentProcessId(), &error)) << error;
        tb::LogClear();
    }

    uint8_t* guest() const { return dev->Shared(1); }
    VideoFrameHeader& guestHeader() const { return *reinterpret_cast<VideoFrameHeader*>(guest()); }
    const VideoFrameHeader& mirrorHeader() const {
        return *reinterpret_cast<const VideoFrameHeader*>(mirror.view());
    }

    // The guest's first enable write; returns once the copy thread runs.
    void Enable() {
        ASSERT_EQ(0, dev->Write32(kVideoRegEnable, 1));
        ASSERT_TRUE(WaitUntil([] { return tb::LogHas(kStarting); }));
    }

    // The guest's driver: header fields first, the ready word last.
    void Post(uint32_t dataOffset, uint32_t layout, uint32_t pitch, uint32_t ready = 1,
              uint32_t magic = kVideoFrameMagic, uint32_t opaque = 0x0BADCAFE) {
        VideoFrameHeader& h = guestHeader();
        StoreWord(h.magic, magic);
        StoreWord(h.opaque, opaque);
        StoreWord(h.dataOffset, dataOffset);
        StoreWord(h.layout, layout);
        StoreWord(h.pitch, pitch);
        StoreWord(h.ready, ready);
    }

    bool WaitGuestTaken() const {
        return WaitUntil([this] { return LoadWord(guestHeader().ready) == 0; });
    }

    tb::Monitor monitor;
    tb::Device* dev = nullptr;
    tb::MirrorClient mirror;  // closed before the monitor destroys the device
};

}  // namespace video_test
