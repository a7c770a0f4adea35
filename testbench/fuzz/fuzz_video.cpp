// The frame-buffer device under a hostile guest: frame headers with any data offset, line count
// and pitch (ranges past the buffer's end, products that wrap in 32 bits), ready words of any
// value and enable writes at any time, while the copy thread takes frames every 17 ms.
#include <windows.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <set>
#include <thread>

#include "devices/framebuffer/video_device.h"
#include "devices/framebuffer/video_manager.h"
#include "testbench/framebuffer/mirror_client.h"
#include "testbench/fuzz/fuzz.h"
#include "testbench/processes.h"
#include "testbench/registry.h"

namespace fuzz {

namespace {

uint32_t AnyDataOffset(Rng& rng) {
    switch (rng.Below(6)) {
        case 0:
            return kVideoBufferSize - rng.Below(0x10000);  // near the end
        case 1:
            return rng.Value32();
        case 2:
            return rng.Below(sizeof(VideoFrameHeader));  // over the header itself
        default:
            return 0x1000 * rng.Below(kVideoBufferSize / 0x1000);
    }
}

// Lines in bits 6 to 18; the other bits anything.
uint32_t AnyLayout(Rng& rng) {
    const uint32_t lines = rng.OneIn(3) ? rng.Below(kVideoLayoutLinesMask + 1) : rng.Below(64);
    const uint32_t other =
        rng.OneIn(2) ? 0 : rng.Next32() & ~(kVideoLayoutLinesMask << kVideoLayoutLinesShift);
    return other | lines << kVideoLayoutLinesShift;
}

uint32_t AnyPitch(Rng& rng) {
    // Among them pitches whose product with a line count wraps in 32 bits.
    static const uint32_t kPitches[] = {4096, 7680, 0x10000000, 0x80000000, 0xFFFFFFFF, 0x20000};
    return rng.OneIn(2) ? rng.Pick(kPitches) : rng.Value32();
}

// A whole header, mostly with the magic right and the frame ready, for the copy thread to take.
void FrameHeader(Run& run) {
    Rng& rng = run.rng();
    run.Poke32(1, offsetof(VideoFrameHeader, dataOffset), AnyDataOffset(rng));
    run.Poke32(1, offsetof(VideoFrameHeader, layout), AnyLayout(rng));
    run.Poke32(1, offsetof(VideoFrameHeader, pitch), AnyPitch(rng));
    run.Poke32(1, offsetof(VideoFrameHeader, opaque), rng.Next32());
    run.Poke32(1, offsetof(VideoFrameHeader, magic),
               rng.OneIn(8) ? rng.Value32() : kVideoFrameMagic);
    static const uint32_t kReady[] = {1, 1, 1, 2, 0};
    run.Poke32(1, offsetof(VideoFrameHeader, ready),
               rng.OneIn(8) ? rng.Value32() : rng.Pick(kReady));
}

// One field of the header changed while a frame may be in flight.
void HeaderField(Run& run) {
    Rng& rng = run.rng();
    static const size_t kFields[] = {
        offsetof(VideoFrameHeader, dataOffset), offsetof(VideoFrameHeader, layout),
        offsetof(VideoFrameHeader, pitch), offsetof(VideoFrameHeader, ready),
        offsetof(VideoFrameHeader, magic)};
    run.Poke32(1, rng.Pick(kFields), rng.Value32());
}

void Enable(Run& run) {
    Rng& rng = run.rng();
    run.Write32(kVideoRegEnable, rng.OneIn(3) ? 0 : rng.Value32());
}

// The geometry the registers serve: set, or absent.
constexpr uint32_t kWidth = 1280;
constexpr uint32_t kHeight = 720;
constexpr uint32_t kDepth = 32;

// The fuzzer's own threads before the device exists: a thread that is not among them later is
// the library's copy thread (this target has no host threads).
std::set<DWORD> g_threadsBefore;

void Prepare(Run& run) {
    g_threadsBefore = tb::ThreadsOfThisProcess();
    auto registry = std::make_shared<tb::ScopedVmRegistry>();
    if (!run.rng().OneIn(4)) {
        registry->SetDword(tb::Key::FrameBuffer, L"GuestWidth", kWidth);
        registry->SetDword(tb::Key::FrameBuffer, L"GuestHeight", kHeight);
        registry->SetDword(tb::Key::FrameBuffer, L"Depth", kDepth);
        run.Note("geometry set");
    }
    run.Hold(registry);
}

void Sanity(Run& run) {
    uint32_t width = 0, height = 0, depth = 0;
    run.ExpectEq(0, run.Read32(kVideoRegWidth, &width), "width read");
    run.ExpectEq(0, run.Read32(kVideoRegHeight, &height), "height read");
    run.ExpectEq(0, run.Read32(kVideoRegDepth, &depth), "depth read");
    const bool set = width != 0xFFFFFFFFu;
    run.ExpectEq(set ? kWidth : 0xFFFFFFFFu, width, "width");
    run.ExpectEq(set ? kHeight : 0xFFFFFFFFu, height, "height");
    run.ExpectEq(set ? kDepth : 0xFFFFFFFFu, depth, "depth");
    run.ExpectEq(static_cast<uint32_t>(VERR_INVALID_PARAMETER),
                 static_cast<uint32_t>(run.Read32(kVideoRegEnable, nullptr)), "enable read");

    // A frame still reaches the front end.
    tb::MirrorClient mirror;
    if (!mirror.Open(GetCurrentProcessId())) {
        run.Fail("the mirror section cannot be opened");
        return;
    }
    run.Poke32(1, offsetof(VideoFrameHeader, magic), 0);
    Sleep(2 * kVideoPollMs + 5);  // a copy of the storm's last frame has ended
    __atomic_store_n(&mirror.readyWord(), 0u, __ATOMIC_RELEASE);
    constexpr uint32_t kOffset = 0x1000;
    constexpr uint32_t kPitch = 64;
    uint8_t* buffer = run.Shared(1);
    for (uint32_t i = 0; i < 2 * kPitch; ++i) {
        buffer[kOffset + i] = static_cast<uint8_t>(i * 7 + 1);
    }
    run.Poke32(1, offsetof(VideoFrameHeader, dataOffset), kOffset);
    run.Poke32(1, offsetof(VideoFrameHeader, layout), 2u << kVideoLayoutLinesShift);
    run.Poke32(1, offsetof(VideoFrameHeader, pitch), kPitch);
    run.Poke32(1, offsetof(VideoFrameHeader, ready), 1);
    run.Poke32(1, offsetof(VideoFrameHeader, magic), kVideoFrameMagic);
    run.ExpectEq(0, run.Write32(kVideoRegEnable, 1), "enable write");
    if (!mirror.WaitReady(2000)) {
        run.Fail("a ready frame does not reach the mirror");
        return;
    }
    tb::MirrorFrame frame;
    run.Expect(mirror.Take(&frame), "the delivered frame can be taken");
    run.ExpectEq(2 * kPitch, frame.pixels.size(), "the frame's size");
    run.Expect(frame.pixels.size() == 2 * kPitch &&
                   std::memcmp(frame.pixels.data(), buffer + kOffset, 2 * kPitch) == 0,
               "the frame's pixels");
    uint32_t ready = 0;
    std::memcpy(&ready, buffer + offsetof(VideoFrameHeader, ready), 4);
    run.ExpectEq(0, ready, "the guest's ready word is taken back");
}

// A busy teardown: the copy thread is stopped in the middle of a whole buffer's copy, past the
// destructor's waits, as a host's scheduler may hold it back; it is let go once the device's
// memory has been taken away, or after well over a second. A destructor that returns while the
// thread can still read the frame buffer leaves it reading freed memory.
struct HeldCopy {
    HeldCopy() : revoked(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    ~HeldCopy() {
        if (releaser.joinable()) {
            SetEvent(revoked);
            releaser.join();
        }
        if (thread != nullptr) {
            CloseHandle(thread);
        }
        CloseHandle(revoked);
    }
    HANDLE thread = nullptr;
    HANDLE revoked;
    std::thread releaser;
    tb::MirrorClient mirror;
};
HeldCopy* g_held;
// How long past the destructor's 102 ms the thread is held at least: longer than any grace a
// destructor could give it before taking the view away.
constexpr DWORD kHoldPastShutdownMs = 1300;
constexpr uint32_t kWholeBufferLines = kVideoBufferSize / 4096;

void Busy(Run& run) {
    auto held = std::make_shared<HeldCopy>();
    run.Hold(held);
    g_held = held.get();
    if (!held->mirror.Open(GetCurrentProcessId())) {
        run.Note("busy: no mirror");
        return;
    }
    run.Write32(kVideoRegEnable, 1);  // the copy thread runs, if the storm never started it
    DWORD copier = 0;
    for (int i = 0; i < 200 && copier == 0; ++i) {
        std::set<DWORD> fresh;
        for (DWORD id : tb::ThreadsOfThisProcess()) {
            if (g_threadsBefore.count(id) == 0) {
                fresh.insert(id);
            }
        }
        if (fresh.size() == 1) {
            copier = *fresh.begin();
        } else {
            Sleep(5);
        }
    }
    held->thread =
        copier != 0 ? OpenThread(THREAD_SUSPEND_RESUME | SYNCHRONIZE, FALSE, copier) : nullptr;
    run.Note("busy: copy thread", copier);
    if (held->thread == nullptr) {
        return;
    }
    // Caught once it has taken the frame and before it has delivered it: inside its copy.
    uint32_t* guestReady =
        reinterpret_cast<uint32_t*>(run.Shared(1) + offsetof(VideoFrameHeader, ready));
    bool caught = false;
    for (int attempt = 0; attempt < 50 && !caught; ++attempt) {
        __atomic_store_n(&held->mirror.readyWord(), 0u, __ATOMIC_RELEASE);
        run.Poke32(1, offsetof(VideoFrameHeader, dataOffset), 0);
        run.Poke32(1, offsetof(VideoFrameHeader, layout),
                   kWholeBufferLines << kVideoLayoutLinesShift);
        run.Poke32(1, offsetof(VideoFrameHeader, pitch), 4096);
        run.Poke32(1, offsetof(VideoFrameHeader, magic), kVideoFrameMagic);
        run.Poke32(1, offsetof(VideoFrameHeader, ready), 1);
        for (int i = 0; i < 1000 && __atomic_load_n(guestReady, __ATOMIC_ACQUIRE) != 0; ++i) {
            Sleep(1);
        }
        SuspendThread(held->thread);
        caught = __atomic_load_n(guestReady, __ATOMIC_ACQUIRE) == 0 &&
                 __atomic_load_n(&held->mirror.readyWord(), __ATOMIC_ACQUIRE) == 0;
        if (!caught) {
            ResumeThread(held->thread);
        }
    }
    const DWORD holdMs = kVideoShutdownSleepMs + kHoldPastShutdownMs + run.rng().Below(400);
    run.Note("busy: copy thread held in its copy (caught, at most ms)", caught, holdMs);
    if (!caught) {
        return;
    }
    HANDLE thread = held->thread;
    HANDLE revoked = held->revoked;
    held->releaser = std::thread([thread, revoked, holdMs] {
        WaitForSingleObject(revoked, holdMs);
        ResumeThread(thread);
    });
}

void AfterRevoke(Run& run) {
    HeldCopy* held = g_held;
    if (held == nullptr || !held->releaser.joinable()) {
        return;
    }
    run.Note("busy: the held-back copy thread goes on");
    SetEvent(held->revoked);
    held->releaser.join();
    // It ends its copy and its pass, then leaves: a read of the freed buffer faults meanwhile.
    WaitForSingleObject(held->thread, 2000);
}

Target MakeVideoTarget() {
    Target target;
    target.name = "video";
    target.record = "orvvideo";
    target.actions = PciActions();
    target.actions.push_back({"frame header", 10, FrameHeader});
    target.actions.push_back({"header field", 6, HeaderField});
    target.actions.push_back({"enable", 3, Enable});
    target.prepare = Prepare;
    target.logFormats = {
        "VideoConstruct -> %p %d %p",
        "Cannot start video manager",
        "descStr = %S",
        "Cannot convert string security descriptor: %d",
        "Using path %S for video memory",
        "Cannot get shared memory security descriptor",
        "Cannot create shared memory object: %d",
        "Cannot map shared memory object: %d",
        "VideoManager::EnableWithBuffer -> %p",
        "Cannot start video manager thread, Error: %d",
        "Starting video manager thread",
        "Stopping video manager thread",
    };
    target.AddFormats(PciConstructFormats());
    target.AddFormats(PciRefusalFormats());
    target.sanity = Sanity;
    target.busy = Busy;
    target.afterRevoke = AfterRevoke;
    return target;
}

}  // namespace

FUZZ_TARGET(MakeVideoTarget);

}  // namespace fuzz
