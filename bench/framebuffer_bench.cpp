// The frame mirror's cost. The copy: the copy thread's time for one 1920 x 1080 frame of 32-bit
// pixels, from the moment it takes the guest's ready word to the moment the mirror's ready word
// reads 1, against a plain memcpy of the same bytes from the frame buffer to a paging-file view,
// made like the thread's copy by a thread just woken from a 17 ms sleep and timed from outside in
// the same way. (A thread woken from its sleep copies markedly slower than one that copies back
// to back, whatever it copies with; the back-to-back figure is printed too.) Both copying threads
// run on one processor, so that its speed and caches, and what else the machine runs there, fall
// on both; the measuring thread spins on the others. The latency: from the guest's ready word to
// the mirror's, against its bound, one 17 ms poll as the host sleeps it plus one such memcpy.
// Each row's library and baseline rounds are taken in turn, so that a change of load falls on
// both.
#include <windows.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <set>
#include <vector>

#include "bench/bench_device.h"
#include "bench/bench_table.h"
#include "core/guest_word.h"
#include "devices/framebuffer/video_device.h"
#include "devices/framebuffer/video_manager.h"
#include "testbench/framebuffer/mirror_client.h"
#include "testbench/monitor.h"
#include "testbench/processes.h"

namespace {

constexpr uint32_t kDataOffset = 0x1000;
constexpr uint32_t kPitch = 1920 * 4;
constexpr uint32_t kLines = 1080;
constexpr uint32_t kFrameBytes = kPitch * kLines;  // 8,294,400
constexpr int kCopyRounds = 301;
constexpr int kLatencyRounds = 41;

template <typename Condition>
void SpinUntil(Condition condition) {
    while (!condition()) {
        YieldProcessor();
    }
}

// The baseline's copier: a thread of its own that, for each round, sleeps one 17 ms poll and
// then copies the frame with memcpy between two words that it sets as the copy thread sets the
// guest's and the mirror's ready words, so that both copies are timed the same way from outside.
class SleepingCopier {
  public:
    SleepingCopier(uint8_t* to, const uint8_t* from, uint32_t bytes)
        : to_(to), from_(from), bytes_(bytes) {
        thread_ = CreateThread(nullptr, 0, Run, this, 0, nullptr);
    }
    ~SleepingCopier() {
        stop_ = true;
        SetEvent(go_);
        WaitForSingleObject(thread_, INFINITE);
        CloseHandle(thread_);
        CloseHandle(go_);
        CloseHandle(done_);
    }
    HANDLE thread() const { return thread_; }
    double Round() {
        StoreWord(flags_->taken, 0);
        StoreWord(flags_->delivered, 0);
        SetEvent(go_);
        SpinUntil([&] { return LoadWord(flags_->taken) == 1; });
        const double taken = bench::Now();
        SpinUntil([&] { return LoadWord(flags_->delivered) == 1; });
        const double ns = (bench::Now() - taken) * 1e9;
        WaitForSingleObject(done_, INFINITE);
        return ns;
    }

  private:
    static DWORD WINAPI Run(void* p) {
        SleepingCopier& self = *static_cast<SleepingCopier*>(p);
        while (WaitForSingleObject(self.go_, INFINITE) == WAIT_OBJECT_0 && !self.stop_) {
            Sleep(kVideoPollMs);
            __sync_val_compare_and_swap(&self.flags_->taken, 0u, 1u);
            std::memcpy(self.to_ + kDataOffset, self.from_ + kDataOffset, self.bytes_);
            __atomic_thread_fence(__ATOMIC_SEQ_CST);
            StoreWord(self.flags_->delivered, 1);
            SetEvent(self.done_);
        }
        return 0;
    }
    uint8_t* volatile to_;
    const uint8_t* from_;
    uint32_t bytes_;
    volatile bool stop_ = false;
    // A cache line of their own each, as the guest's and the mirror's ready words have.
    struct Flags {
        alignas(64) uint32_t taken = 0;
        alignas(64) uint32_t delivered = 0;
    };
    std::unique_ptr<Flags> flags_{new Flags};
    HANDLE go_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE done_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE thread_ = nullptr;
};

void Post(VideoFrameHeader& h) {
    StoreWord(h.magic, kVideoFrameMagic);
    StoreWord(h.dataOffset, kDataOffset);
    StoreWord(h.layout, kLines << kVideoLayoutLinesShift);
    StoreWord(h.pitch, kPitch);
    StoreWord(h.ready, 1);
}

}  // namespace

int main() {
    tb::Monitor monitor;
    tb::Device* built = bench::BuildDevice(monitor, "orvvideo", "frame mirror");
    if (built == nullptr) {
        return 1;
    }
    tb::Device& device = *built;
    tb::MirrorClient mirror;
    if (!mirror.Open(GetCurrentProcessId())) {
        std::printf("frame mirror: the mirror cannot be opened\n");
        return 1;
    }
    uint8_t* guest = device.Shared(1);
    for (uint32_t i = 0; i < kFrameBytes; ++i) {
        guest[kDataOffset + i] = static_cast<uint8_t>(i * 7 + (i >> 13));
    }
    VideoFrameHeader& header = *reinterpret_cast<VideoFrameHeader*>(guest);
    uint32_t& mirrorReady = mirror.readyWord();

    // The baseline's destination: a view of a paging-file section of the same size, like the
    // mirror, touched once before it is measured.
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                        kVideoBufferSize, nullptr);
    uint8_t* target =
        static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, kVideoBufferSize));
    uint8_t* volatile sink = target;  // the copies cannot be dropped
    std::memcpy(sink + kDataOffset, guest + kDataOffset, kFrameBytes);

    const std::set<DWORD> before = tb::ThreadsOfThisProcess();
    device.Write32(kVideoRegEnable, 1);
    HANDLE copier = nullptr;
    for (int tries = 0; tries < 1000 && copier == nullptr; ++tries) {
        for (DWORD id : tb::ThreadsOfThisProcess()) {
            if (before.count(id) == 0) {
                copier = OpenThread(THREAD_SET_INFORMATION | THREAD_QUERY_INFORMATION, FALSE, id);
            }
        }
        Sleep(1);
    }
    // Both copies run on one processor, the library's thread and the baseline's each woken from
    // its 17 ms sleep there, so that the processor's speed and its caches are the same for both;
    // this thread, which times the library's copy by spinning, runs on the others.
    DWORD_PTR processMask = 0, systemMask = 0;
    GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask);
    DWORD_PTR copyProcessor = processMask;
    while ((copyProcessor & (copyProcessor - 1)) != 0) {
        copyProcessor &= copyProcessor - 1;  // the highest processor of the process
    }
    SleepingCopier baselineCopier(sink, guest, kFrameBytes);
    const bool pinned =
        copier != nullptr && copyProcessor != processMask &&
        SetThreadAffinityMask(copier, copyProcessor) != 0 &&
        SetThreadAffinityMask(baselineCopier.thread(), copyProcessor) != 0 &&
        SetThreadAffinityMask(GetCurrentThread(), processMask & ~copyProcessor) != 0;
    if (!pinned) {
        std::printf(
            "frame mirror copy: the copies cannot share one processor; the figures "
            "are taken on any\n");
    }
    const auto copyRound = [&] {
        StoreWord(mirrorReady, 0);
        Post(header);
        SpinUntil([&] { return LoadWord(header.ready) == 0; });
        const double taken = bench::Now();
        SpinUntil([&] { return LoadWord(mirrorReady) == 1; });
        return (bench::Now() - taken) * 1e9;
    };
    const auto memcpyRound = [&](bool afterSleep) {
        if (afterSleep) {
            return baselineCopier.Round();
        }
        const double start = bench::Now();
        std::memcpy(sink + kDataOffset, guest + kDataOffset, kFrameBytes);
        return (bench::Now() - start) * 1e9;
    };
    copyRound();  // warm-up: the mirror's pages are touched once
    // Each library round and the baseline round beside it, in the order MeasurePair pairs them,
    // for the spread of their ratios.
    std::vector<double> libraryRounds, baselineRounds;
    const bench::Pair copies = bench::MeasurePair(
        kCopyRounds,
        [&] {
            libraryRounds.push_back(copyRound());
            return libraryRounds.back();
        },
        [&] {
            baselineRounds.push_back(memcpyRound(true));
            return baselineRounds.back();
        });
    std::vector<double> ratios;
    for (size_t i = 0; i < libraryRounds.size() && i < baselineRounds.size(); ++i) {
        ratios.push_back(baselineRounds[i] > 0 ? libraryRounds[i] / baselineRounds[i] : 0);
    }
    std::sort(ratios.begin(), ratios.end());
    const bench::Figure& copy = copies.library;
    const bench::Figure hot = bench::Measure(kCopyRounds, [&] { return memcpyRound(false); });
    std::printf(
        "frame mirror copy, %u bytes: %.2f ms (min %.2f, max %.2f); memcpy after a 17 ms "
        "sleep %.2f ms, ratio %.2f; memcpy back to back %.2f ms, ratio %.2f\n",
        static_cast<unsigned>(kFrameBytes), copy.median / 1e6, copy.min / 1e6, copy.max / 1e6,
        copies.baseline.median / 1e6, copies.ratio.median, hot.median / 1e6,
        copy.median / hot.median);
    std::printf("frame mirror copy: paired ratio %.3f, middle half %.2f to %.2f, over %d rounds\n",
                copies.ratio.median, ratios[ratios.size() / 4], ratios[ratios.size() * 3 / 4],
                kCopyRounds);
    std::fflush(stdout);
    if (copier != nullptr) {
        SetThreadAffinityMask(copier, processMask);
        CloseHandle(copier);
    }
    SetThreadAffinityMask(GetCurrentThread(), processMask);

    // The guest marks its frame ready at a random point of the thread's poll, counted from the
    // thread's last copy: each round first has a frame copied off the clock, so that the baseline
    // rounds taken in between, which last no whole number of polls, do not move that point.
    std::minstd_rand random(17);
    const auto mirrored = [&] {
        StoreWord(mirrorReady, 0);
        const double start = bench::Now();
        Post(header);
        SpinUntil([&] { return LoadWord(mirrorReady) == 1; });
        return (bench::Now() - start) * 1e9;
    };
    const auto latencyRound = [&] {
        mirrored();
        Sleep(random() % kVideoPollMs);
        return mirrored();
    };
    const auto boundRound = [&] {
        const double start = bench::Now();
        Sleep(kVideoPollMs);
        std::memcpy(sink + kDataOffset, guest + kDataOffset, kFrameBytes);
        return (bench::Now() - start) * 1e9;
    };
    const bench::Pair latency = bench::MeasurePair(kLatencyRounds, latencyRound, boundRound);
    std::printf(
        "guest ready to mirror ready: %.2f ms median, %.2f to %.2f ms; one poll and one "
        "copy take %.2f ms\n",
        latency.library.median / 1e6, latency.library.min / 1e6, latency.library.max / 1e6,
        latency.baseline.median / 1e6);
    std::fflush(stdout);

    bench::Row("frame mirror copy, 8,294,400 bytes", copies, 1.1);
    bench::Row("frame mirror guest ready to mirror ready (vs one 17 ms poll and one copy)", latency,
               1.0);

    mirror.Close();
    device.Destruct();
    UnmapViewOfFile(target);
    CloseHandle(section);
    return 0;
}
