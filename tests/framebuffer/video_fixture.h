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

// The interface as the guest's driver and the front end know it, in their own numbers: a change
// of the device's constants fails these tests instead of moving them along.
constexpr uint32_t kBufferSize = 0x11ce000;  // region 1, and the mirror section
constexpr uint32_t kHeaderSize = 24;
constexpr uint32_t kMagic = 0x6F727676;  // "orvv", first character in the most significant byte
// Header words, by byte offset from the buffer's start.
constexpr uint32_t kMagicAt = 0;
constexpr uint32_t kOpaqueAt = 4;
constexpr uint32_t kDataOffsetAt = 8;
constexpr uint32_t kLayoutAt = 12;  // bits 6 to 18: lines
constexpr uint32_t kPitchAt = 16;
constexpr uint32_t kReadyAt = 20;
// Register window offsets.
constexpr uint32_t kRegEnable = 0x00;
constexpr uint32_t kRegWidth = 0x04;
constexpr uint32_t kRegHeight = 0x08;
constexpr uint32_t kRegDepth = 0x0c;
constexpr DWORD kPollMs = 17;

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
    Sleep(static_cast<DWORD>(passes) * kPollMs + 10);
}

// A parameterised case's test name: the name its table row gives it.
template <typename Case>
std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    return info.param.name;
}

inline std::string Narrow(const std::wstring& text) {
    return std::string(text.begin(), text.end());
}

inline std::string EnableLine(const void* buffer) {
    return tb::Format(kEnableLine, "VideoManager::EnableWithBuffer", buffer);
}

// A layout word with the number of lines and no other bit.
inline uint32_t LayoutOf(uint32_t lines) {
    return lines << 6;
}

// Fills n bytes with a pattern that differs from offset to offset and from seed to seed.
inline void Fill(uint8_t* at, size_t n, uint32_t seed) {
    for (size_t i = 0; i < n; ++i) {
        at[i] = static_cast<uint8_t>((i * 31 + seed * 7 + (i >> 12)) | 1);  // never 0
    }
}

// The 32-bit word at a byte offset.
inline uint32_t& WordAt(uint8_t* base, uint32_t offset) {
    return *reinterpret_cast<uint32_t*>(base + offset);
}

// The views of the mirror's size mapped in this process: the library's own, and any a test's
// client has open.
inline size_t MirrorSizedViews() {
    size_t views = 0;
    MEMORY_BASIC_INFORMATION info = {};
    for (const uint8_t* at = nullptr;
         VirtualQuery(at, &info, sizeof(info)) == sizeof(info) && at + info.RegionSize > at;
         at = static_cast<const uint8_t*>(info.BaseAddress) + info.RegionSize) {
        if (info.Type == MEM_MAPPED && info.BaseAddress == info.AllocationBase) {
            size_t size = 0;
            MEMORY_BASIC_INFORMATION part = info;
            for (const uint8_t* p = at; VirtualQuery(p, &part, sizeof(part)) == sizeof(part) &&
                                        part.AllocationBase == info.AllocationBase;
                 p += part.RegionSize) {
                size += part.RegionSize;
            }
            views += size == kBufferSize ? 1 : 0;
        }
    }
    return views;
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
    uint32_t& GuestWord(uint32_t offset) const { return WordAt(guest(), offset); }
    uint32_t& MirrorWord(uint32_t offset) const { return WordAt(mirror.view(), offset); }

    // The guest's first enable write; returns once the copy thread runs.
    void Enable() {
        ASSERT_EQ(0, dev->Write32(kRegEnable, 1));
        ASSERT_TRUE(WaitUntil([] { return tb::LogHas(kStarting); }));
    }

    // The guest's driver: header fields first, the ready word last.
    void Post(uint32_t dataOffset, uint32_t layout, uint32_t pitch, uint32_t ready = 1,
              uint32_t magic = kMagic, uint32_t opaque = 0x0BADCAFE) {
        StoreWord(GuestWord(kMagicAt), magic);
        StoreWord(GuestWord(kOpaqueAt), opaque);
        StoreWord(GuestWord(kDataOffsetAt), dataOffset);
        StoreWord(GuestWord(kLayoutAt), layout);
        StoreWord(GuestWord(kPitchAt), pitch);
        StoreWord(GuestWord(kReadyAt), ready);
    }

    bool WaitGuestTaken() const {
        return WaitUntil([this] { return LoadWord(GuestWord(kReadyAt)) == 0; });
    }

    tb::Monitor monitor;
    tb::Device* dev = nullptr;
    tb::MirrorClient mirror;  // closed before the monitor destroys the device
};

}  // namespace video_test
