// Cost of InputEnqueueMessage against the least a locked ring can do: enter a critical section,
// copy the message into a slot of a 64 KiB ring, leave it. A guest thread takes the messages
// meanwhile, so the ring rarely fills; messages dropped because it did are counted and shown.
// The export's figure includes the test monitor's set-interrupt call, which takes two locks and
// records the level.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <thread>
#include <vector>

#include "core/guest_word.h"
#include "devices/input/input_device.h"
#include "testbench/monitor.h"

namespace {

using EnqueueFn = bool(__cdecl*)(const void*, int32_t);

constexpr int kRounds = 7;  // the fastest round counts
constexpr uint32_t kCallsPerRound = 200000;
constexpr uint32_t kBatch = kInputSlotCount / 4;  // messages the guest takes at a time
constexpr int kBackoffPauses = 32;

double Now() {
    static LARGE_INTEGER frequency = [] {
        LARGE_INTEGER f;
        QueryPerformanceFrequency(&f);
        return f;
    }();
    LARGE_INTEGER t;
    QueryPerformanceCounter(&t);
    return static_cast<double>(t.QuadPart) / static_cast<double>(frequency.QuadPart);
}

// The baseline's ring: reached through a global so that the copies cannot be dropped.
uint8_t* volatile g_baselineRing;
CRITICAL_SECTION g_baselineLock;

double BaselineNsPerCall(const uint8_t* message, size_t length) {
    double best = 1e30;
    for (int round = 0; round < kRounds; ++round) {
        const double start = Now();
        for (uint32_t i = 0; i < kCallsPerRound; ++i) {
            EnterCriticalSection(&g_baselineLock);
            std::memcpy(g_baselineRing + (i % kInputSlotCount) * kInputSlotSize, message, length);
            LeaveCriticalSection(&g_baselineLock);
        }
        const double ns = (Now() - start) * 1e9 / kCallsPerRound;
        best = ns < best ? ns : best;
    }
    return best;
}

struct ExportResult {
    double nsPerCall;
    uint64_t calls;
    uint64_t drops;  // calls that found the ring full
};

ExportResult ExportNsPerCall(EnqueueFn enqueue, tb::Device& device, const uint8_t* message,
                             size_t length) {
    const InputState& state = *device.State<InputState>();
    ExportResult result{1e30, 0, 0};
    for (int round = 0; round < kRounds; ++round) {
        device.ClearIrqHistory();  // the test monitor records every set call
        const uint32_t producerBefore = LoadWord(state.producer);
        const double start = Now();
        for (uint32_t i = 0; i < kCallsPerRound; ++i) {
            enqueue(message, static_cast<int32_t>(length));
        }
        const double ns = (Now() - start) * 1e9 / kCallsPerRound;
        result.nsPerCall = ns < result.nsPerCall ? ns : result.nsPerCall;
        result.calls += kCallsPerRound;
        result.drops += kCallsPerRound - (LoadWord(state.producer) - producerBefore);
    }
    return result;
}

}  // namespace

int main() {
    InitializeCriticalSection(&g_baselineLock);
    std::vector<uint8_t> baselineRing(kInputRingSize);
    g_baselineRing = baselineRing.data();

    tb::Monitor monitor;
    tb::Device& device = monitor.ConstructAndPlace("orvinput");
    if (!device.constructed()) {
        std::printf("input enqueue: the device was not built (%d)\n", device.constructStatus());
        return 1;
    }
    const EnqueueFn enqueue = tb::Library::Get().Export<EnqueueFn>("InputEnqueueMessage");
    device.Write32(kInputRegControl, kInputControlIrqEnable);

    // The guest: once a quarter of the ring is waiting, takes the batch by moving its consumer
    // index, as its driver would on an interrupt. It works on the two index words directly, and
    // leaves pending and the line set: every access through the test monitor takes a lock that
    // the monitor's set-interrupt bookkeeping takes too, and a guest contending for it under Wine
    // waits in the kernel and falls behind, so that full-ring drops, not the device, would be
    // measured. The export does its whole work on every call all the same.
    std::atomic<bool> stop{false};
    std::thread guest([&] {
        InputState& state = *device.State<InputState>();
        uint32_t consumer = device.Read32(kInputRegConsumer);
        while (!stop) {
            const uint32_t producer = LoadWord(state.producer);
            if (producer - consumer < kBatch) {
                // Looks again a little later: a reader of the word on every cycle would bounce
                // its cache line under each call of the export.
                for (int i = 0; i < kBackoffPauses; ++i) {
                    YieldProcessor();
                }
                continue;
            }
            StoreWord(state.consumer, producer);
            consumer = producer;
        }
    });

    uint8_t message[kInputSlotSize];
    for (size_t i = 0; i < sizeof(message); ++i) {
        message[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    for (size_t length : {size_t{16}, size_t{256}}) {
        BaselineNsPerCall(message, length);  // warm-up
        const ExportResult exported = ExportNsPerCall(enqueue, device, message, length);
        const double baseline = BaselineNsPerCall(message, length);
        std::printf(
            "input enqueue %u B: %.1f ns/call, baseline %.1f ns/call, ratio %.2f, dropped %llu of "
            "%llu\n",
            static_cast<unsigned>(length), exported.nsPerCall, baseline,
            exported.nsPerCall / baseline, static_cast<unsigned long long>(exported.drops),
            static_cast<unsigned long long>(exported.calls));
        std::fflush(stdout);
    }

    stop = true;
    guest.join();
    device.Destruct();
    DeleteCriticalSection(&g_baselineLock);
    return 0;
}
