// Cost of InputEnqueueMessage against the least a locked ring can do: enter a critical section,
// copy the message into a slot of a 64 KiB ring, leave it. The device runs in a test monitor that
// only counts interrupt set calls, so the figure is the library's own.
//
// Without a guest thread the benchmark frees the ring itself every 128 messages, the baseline
// stores a word at the same pace. With a guest thread, the guest polls the producer register and
// takes a quarter of the ring at a time through the consumer register, as its driver would; the
// baseline's consumer thread does the same on its own critical section. Messages that found the
// ring full are counted and shown: a full ring's call is cheaper and would flatter the export.
//
// After the rows of each length, a breakdown: the parts of one call timed alone (the lock, the
// copy, the export's call and checks, the monitor's set-interrupt), and what a second thread costs
// each side, polling words of its own, sharing the ring's indices, and looking less often.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bench/bench_device.h"
#include "bench/bench_table.h"
#include "bench/bench_thread.h"
#include "core/guest_word.h"
#include "devices/input/input_device.h"
#include "testbench/monitor.h"

namespace {

using EnqueueFn = bool(__cdecl*)(const void*, int32_t);

constexpr int kRounds = 31;
constexpr uint32_t kCallsPerRound = 50000;
constexpr uint32_t kDrainMask = 127;              // no guest: the ring is freed every 128 calls
constexpr uint32_t kBatch = kInputSlotCount / 4;  // messages the guest takes at a time
constexpr int kBackoffPauses = 32;                // between two looks at the producer: a busy guest
constexpr int kCalmBackoffPauses = 8 * kBackoffPauses;  // a guest looking 8 times less often

// The baseline's ring, reached through globals so that the copies cannot be dropped. Its two
// indices share a cache line, as the device's do; each lock has a cache line of its own, as the
// device's lock and the test monitor's have.
uint8_t* volatile g_baselineRing;
struct alignas(64) Lock {
    CRITICAL_SECTION section;
};
Lock g_producerLock;  // the producer's
Lock g_consumerLock;  // the baseline consumer's own
struct alignas(64) BaselineIndices {
    uint32_t produced;
    uint32_t consumed;
} g_indices;

// The message length, read at run time so that no copy is specialised for it.
volatile size_t g_length;
// Pauses between two looks of a consumer at the producer's index.
std::atomic<int> g_backoffPauses{kBackoffPauses};

void Backoff() {
    const int pauses = g_backoffPauses.load(std::memory_order_relaxed);
    for (int i = 0; i < pauses; ++i) {
        YieldProcessor();
    }
}

volatile uint32_t g_late;  // keeps the read of the consumer's index from being dropped

// publish: store the producer index for a consumer thread. readConsumed: also read the
// consumer's index on every call, as a ring that checks for room must (breakdown only).
__attribute__((noinline)) double BaselineRound(const uint8_t* message, bool publish,
                                               bool readConsumed = false) {
    const size_t length = g_length;
    uint8_t* ring = g_baselineRing;
    return bench::NsPerOp(kCallsPerRound, [&](uint32_t i) {
        EnterCriticalSection(&g_producerLock.section);
        if (readConsumed && LoadWord(g_indices.consumed) - i > 0x80000000u) {
            g_late = i;
        }
        std::memcpy(ring + (i % kInputSlotCount) * kInputSlotSize, message, length);
        if (publish) {
            StoreWord(g_indices.produced, i + 1);  // what the consumer thread polls
        }
        LeaveCriticalSection(&g_producerLock.section);
        if (!publish && (i & kDrainMask) == kDrainMask) {
            StoreWord(g_indices.consumed, i);
        }
    });
}

__attribute__((noinline)) double ExportRound(EnqueueFn enqueue, InputState& state,
                                             const uint8_t* message, bool drain) {
    const int32_t length = static_cast<int32_t>(g_length);
    return bench::NsPerOp(kCallsPerRound, [&](uint32_t i) {
        enqueue(message, length);
        if (drain && (i & kDrainMask) == kDrainMask) {
            StoreWord(state.consumer, LoadWord(state.producer));
        }
    });
}

// The guest's driver: polls the producer register and takes a batch through the consumer one.
void GuestLoop(tb::Device& device, const std::atomic<bool>& stop) {
    uint32_t consumer = device.Read32(kInputRegConsumer);
    while (!stop) {
        const uint32_t producer = device.Read32(kInputRegProducer);
        if (producer - consumer < kBatch) {
            Backoff();
            continue;
        }
        device.Write32(kInputRegConsumer, producer);
        consumer = producer;
    }
}

// The same guest reading and writing the two index words directly, without the monitor's
// dispatch: shows what the guest's accesses through the monitor cost the producer.
void GuestDirectLoop(InputState& state, const std::atomic<bool>& stop) {
    uint32_t consumer = LoadWord(state.consumer);
    while (!stop) {
        const uint32_t producer = LoadWord(state.producer);
        if (producer - consumer < kBatch) {
            Backoff();
            continue;
        }
        StoreWord(state.consumer, producer);
        consumer = producer;
    }
}

// The baseline's consumer: the same loop over the baseline's indices, on its own lock.
void BaselineConsumerLoop(const std::atomic<bool>& stop) {
    uint32_t consumed = 0;
    while (!stop) {
        EnterCriticalSection(&g_consumerLock.section);
        const uint32_t produced = LoadWord(g_indices.produced);
        LeaveCriticalSection(&g_consumerLock.section);
        if (produced - consumed < kBatch) {
            Backoff();
            continue;
        }
        EnterCriticalSection(&g_consumerLock.section);
        StoreWord(g_indices.consumed, produced);
        LeaveCriticalSection(&g_consumerLock.section);
        consumed = produced;
    }
}

// The export with the guest taking messages against the baseline with its consumer; each
// side's consumer runs only during that side's rounds.
bench::Pair MeasureWithConsumers(EnqueueFn enqueue, tb::Device& device, const uint8_t* message) {
    InputState& state = *device.State<InputState>();
    return bench::MeasurePair(
        kRounds,
        [&] {
            bench::LoopThread guest(
                [&](const std::atomic<bool>& stop) { GuestLoop(device, stop); });
            return ExportRound(enqueue, state, message, false);
        },
        [&] {
            StoreWord(g_indices.produced, 0);
            bench::LoopThread consumer(BaselineConsumerLoop);
            return BaselineRound(message, true);
        });
}

// A thread that polls, on its own lock, a word nobody else touches.
struct alignas(64) IdleWord {
    uint32_t value;
} g_idleWord;
void IdleLoop(const std::atomic<bool>& stop) {
    while (!stop) {
        EnterCriticalSection(&g_consumerLock.section);
        bench::Keep(LoadWord(g_idleWord.value));
        LeaveCriticalSection(&g_consumerLock.section);
        Backoff();
    }
}

// Where the export's time goes, step by step, for one message length: first the parts of one
// call on its own, then what a consumer on another core costs each side.
void PrintBreakdown(EnqueueFn enqueue, tb::Device& device, const uint8_t* message,
                    const bench::Pair& alone) {
    InputState& state = *device.State<InputState>();
    const size_t length = g_length;
    std::printf("InputEnqueueMessage %u B, by step:\n", static_cast<unsigned>(length));
    bench::Step("EnterCriticalSection + LeaveCriticalSection", bench::Measure(kRounds, [] {
                    return bench::NsPerOp(kCallsPerRound, [](uint32_t) {
                        EnterCriticalSection(&g_producerLock.section);
                        LeaveCriticalSection(&g_producerLock.section);
                    });
                }));
    uint8_t* ring = g_baselineRing;
    bench::Step("memcpy", bench::Measure(kRounds, [&] {
                    return bench::NsPerOp(kCallsPerRound, [&](uint32_t i) {
                        std::memcpy(ring + (i % kInputSlotCount) * kInputSlotSize, message,
                                    g_length);
                    });
                }));
    // A full ring: the call, the lock and the checks, without copy, indices or interrupt.
    StoreWord(state.consumer, LoadWord(state.producer) - kInputSlotCount);
    enqueue(message, static_cast<int32_t>(length));  // logs the full ring, once per process
    bench::Step("export on a full ring (call, lock, checks)", bench::Measure(kRounds, [&] {
                    return bench::NsPerOp(kCallsPerRound, [&](uint32_t) {
                        enqueue(message, static_cast<int32_t>(length));
                    });
                }));
    StoreWord(state.consumer, LoadWord(state.producer));
    PPDMDEVINS ins = device.ins();
    const auto setIrq = ins->pHlpR3->pfnPCISetIrq;
    const bench::Figure setIrqFigure = bench::Measure(kRounds, [&] {
        return bench::NsPerOp(kCallsPerRound, [&](uint32_t) { setIrq(ins, nullptr, 0, 1); });
    });
    bench::Step("test monitor's count-only set-interrupt", setIrqFigure);
    // From the paired ratio, which the machine's load disturbs less than the two medians.
    const double extra = alone.baseline.median * (alone.ratio.median - 1);
    std::printf(
        "  no guest thread: export - baseline = %s, of which the monitor's set-interrupt %s and "
        "the device's own %s\n",
        bench::Share(extra).c_str(), bench::Share(setIrqFigure.median).c_str(),
        bench::Share(extra - setIrqFigure.median).c_str());
    bench::Step("export, guest on the index words without the monitor",
                bench::Measure(kRounds, [&] {
                    bench::LoopThread guest(
                        [&](const std::atomic<bool>& stop) { GuestDirectLoop(state, stop); });
                    return ExportRound(enqueue, state, message, false);
                }));
    // A second thread that polls words of its own: what a busy second core costs each side, apart
    // from sharing the ring's indices.
    bench::Step("export, a thread polling words of its own", bench::Measure(kRounds, [&] {
                    bench::LoopThread other(IdleLoop);
                    return ExportRound(enqueue, state, message, true);
                }));
    bench::Step("baseline, a thread polling words of its own", bench::Measure(kRounds, [&] {
                    bench::LoopThread other(IdleLoop);
                    return BaselineRound(message, false);
                }));
    bench::Step("baseline reading the consumer's index too, consumer thread",
                bench::Measure(kRounds, [&] {
                    StoreWord(g_indices.produced, 0);
                    bench::LoopThread consumer(BaselineConsumerLoop);
                    return BaselineRound(message, true, true);
                }));
    // The same two rows with consumers that look 8 times less often: the cost of sharing the
    // indices goes with the number of looks.
    g_backoffPauses = kCalmBackoffPauses;
    const bench::Pair calm = MeasureWithConsumers(enqueue, device, message);
    bench::Step("export, guest looking 8 times less often", calm.library);
    bench::Step("baseline, its consumer looking 8 times less often", calm.baseline);
    std::printf("  consumers looking 8 times less often: ratio %.2f\n", calm.ratio.median);
    g_backoffPauses = kBackoffPauses;
}

}  // namespace

int main() {
    InitializeCriticalSection(&g_producerLock.section);
    InitializeCriticalSection(&g_consumerLock.section);
    std::vector<uint8_t> baselineRing(kInputRingSize);
    g_baselineRing = baselineRing.data();

    tb::Monitor monitor;
    tb::Device* built = bench::BuildDevice(monitor, "orvinput", "input enqueue");
    if (built == nullptr) {
        return 1;
    }
    tb::Device& device = *built;
    const EnqueueFn enqueue = tb::Library::Get().Export<EnqueueFn>("InputEnqueueMessage");
    device.Write32(kInputRegControl, kInputControlIrqEnable);
    InputState& state = *device.State<InputState>();

    uint8_t message[kInputSlotSize];
    for (size_t i = 0; i < sizeof(message); ++i) {
        message[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    for (size_t length : {size_t{16}, size_t{256}}) {
        g_length = length;
        const std::string size = std::to_string(length) + " B";
        const size_t setsBefore = device.irqSetCount();
        const uint32_t producedBefore = LoadWord(state.producer);
        BaselineRound(message, false);  // warm-up
        const bench::Pair alone = bench::MeasurePair(
            kRounds, [&] { return ExportRound(enqueue, state, message, true); },
            [&] { return BaselineRound(message, false); });
        bench::Row("InputEnqueueMessage " + size + ", no guest thread", alone, 1.3);

        const uint32_t producedBetween = LoadWord(state.producer);
        const bench::Pair consumed = MeasureWithConsumers(enqueue, device, message);
        bench::Row("InputEnqueueMessage " + size + ", guest thread consuming", consumed, 1.5);
        const uint64_t calls = uint64_t{kRounds} * kCallsPerRound;
        const uint32_t queued = LoadWord(state.producer) - producedBetween;
        std::printf(
            "InputEnqueueMessage %s: %u of %llu calls with a guest found the ring full; "
            "%llu interrupt set calls for %u messages\n",
            size.c_str(), static_cast<unsigned>(calls - queued),
            static_cast<unsigned long long>(calls),
            static_cast<unsigned long long>(device.irqSetCount() - setsBefore),
            static_cast<unsigned>(LoadWord(state.producer) - producedBefore));
        PrintBreakdown(enqueue, device, message, alone);
        StoreWord(state.consumer, LoadWord(state.producer));
    }

    device.Destruct();
    DeleteCriticalSection(&g_consumerLock.section);
    DeleteCriticalSection(&g_producerLock.section);
    return 0;
}
