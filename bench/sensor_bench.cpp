// Cost of the sensor device's two channels against the least two threads can do the same way.
//
// Round trip: SensorEnqueueMessage while a guest thread serves each raised line (reads the length
// word, acknowledges, writes the consumed register), against two threads handing an auto-reset
// event back and forth. The guest thread watches the line by polling the monitor's count-only
// recorder, as a running virtual CPU sees an injected interrupt; so the export's round trip holds
// one event hand-off and the ping-pong two. A third figure, printed as a note, is a baseline of
// the export's own shape: a flag one way, an event back.
//
// Record rate: records written by a guest thread through the record-ready register and taken by
// a host reader with SensorDequeueMessage, against a critical section, a deque and an event used
// the plain way (push and set under the lock; the reader waits only on an empty queue). The device
// keeps at most kSensorMaxQueuedRecords records waiting and drops the ones past that, so the
// producer writes a round in bursts of at most that many and starts the next burst only once the
// reader has taken the last record of the one before; the plain queue gets the same bursts. The
// reader checks every record it takes (result and sequence number) and ends the program with a
// message at the first wrong one, rather than waiting for a record that will never come.
//
// In both, the export's rounds and the baselines' are taken in turn, so that a change of the
// machine's load falls on both sides.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <thread>
#include <vector>

#include "bench/bench_device.h"
#include "bench/bench_table.h"
#include "bench/bench_thread.h"
#include "core/guest_word.h"
#include "devices/sensor/sensor_device.h"
#include "testbench/monitor.h"

namespace {

using EnqueueFn = uint32_t(__cdecl*)(const void*, uint32_t);
using DequeueFn = uint32_t(__cdecl*)(void*, uint32_t);

constexpr int kRounds = 7;
constexpr uint32_t kTripsPerRound = 3000;
constexpr uint32_t kRecordsPerRound = 20000;
constexpr uint32_t kRecordsPerBurst = kSensorMaxQueuedRecords;
constexpr uint32_t kMessageLength = 16;
constexpr double kGoal = 1.2;

double NsPer(double seconds, uint32_t count) {
    return seconds * 1e9 / count;
}

// ---------------------------------------------------------------------------------------------
// Round trip

double ExportRoundTrip(EnqueueFn enqueue, const uint8_t* message) {
    const double start = bench::Now();
    for (uint32_t i = 0; i < kTripsPerRound; ++i) {
        enqueue(message, kMessageLength);
    }
    return NsPer(bench::Now() - start, kTripsPerRound);
}

// The guest's side: serves every raised line until told to stop.
void GuestAcknowledger(tb::Device& device, const std::atomic<bool>& stop) {
    const uint32_t& length = *reinterpret_cast<const uint32_t*>(device.Shared(1));
    while (!stop) {
        if (device.irqLevel() != 1) {
            YieldProcessor();
            continue;
        }
        (void)LoadWord(length);
        device.Write32(kSensorRegAcknowledge, 0);
        device.Write32(kSensorRegConsumed, 0);
    }
}

struct PingPong {
    HANDLE there = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE back = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> flag{false};
    std::atomic<bool> stop{false};
};

double EventPingPong(PingPong& p) {
    const double start = bench::Now();
    for (uint32_t i = 0; i < kTripsPerRound; ++i) {
        SetEvent(p.there);
        WaitForSingleObject(p.back, INFINITE);
    }
    return NsPer(bench::Now() - start, kTripsPerRound);
}

double FlagThenEvent(PingPong& p) {
    const double start = bench::Now();
    for (uint32_t i = 0; i < kTripsPerRound; ++i) {
        p.flag.store(true, std::memory_order_release);
        WaitForSingleObject(p.back, INFINITE);
    }
    return NsPer(bench::Now() - start, kTripsPerRound);
}

// ---------------------------------------------------------------------------------------------
// Record rate

// The plain queue the device is measured against.
struct PlainQueue {
    CRITICAL_SECTION lock;
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::deque<SensorRecord*> queue;
    PlainQueue() { InitializeCriticalSection(&lock); }
    ~PlainQueue() {
        DeleteCriticalSection(&lock);
        CloseHandle(event);
    }
    void Push(const uint8_t* bytes) {
        SensorRecord* record = new SensorRecord;
        std::memcpy(record->bytes, bytes, sizeof(record->bytes));
        EnterCriticalSection(&lock);
        queue.push_back(record);
        SetEvent(event);
        LeaveCriticalSection(&lock);
    }
    void Pop(uint8_t* out) {
        EnterCriticalSection(&lock);
        while (queue.empty()) {
            LeaveCriticalSection(&lock);
            WaitForSingleObject(event, INFINITE);
            EnterCriticalSection(&lock);
        }
        SensorRecord* record = queue.front();
        queue.pop_front();
        LeaveCriticalSection(&lock);
        std::memcpy(out, record->bytes, sizeof(record->bytes));
        delete record;
    }
};

// A producer thread that writes kRecordsPerRound records, numbered from 0, each time it is
// started, in bursts of kRecordsPerBurst: before each burst but the first it waits until the
// reader has taken the last record of the burst before, so that no more than a burst ever waits.
class Producer {
  public:
    template <typename Produce>
    explicit Producer(Produce produce)
        : thread_([this, produce] {
              while (WaitForSingleObject(start_, INFINITE) == WAIT_OBJECT_0 && !stop_) {
                  for (uint32_t i = 0; i < kRecordsPerRound && !stop_; ++i) {
                      if (i != 0 && i % kRecordsPerBurst == 0) {
                          WaitForSingleObject(burstTaken_, INFINITE);
                      }
                      produce(i);
                  }
              }
          }) {}
    ~Producer() {
        stop_ = true;
        SetEvent(start_);
        SetEvent(burstTaken_);
        thread_.join();
        CloseHandle(start_);
        CloseHandle(burstTaken_);
    }
    void Start() { SetEvent(start_); }
    // The reader has taken record i of the round: lets the next burst go after a burst's last.
    // Never after the round's last record, which would leave a set event for the next round.
    void Taken(uint32_t i) {
        if ((i + 1) % kRecordsPerBurst == 0 && i + 1 < kRecordsPerRound) {
            SetEvent(burstTaken_);
        }
    }

  private:
    HANDLE start_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE burstTaken_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// A record that is not the one expected ends the program: the round could not finish, and its
// figure would mean nothing.
[[noreturn]] void WrongRecord(const char* what, uint32_t result, uint32_t expected, uint32_t got) {
    std::printf("sensor records: %s returned %u for record %u (sequence %u): stopped\n", what,
                result, expected, got);
    std::fflush(stdout);
    std::_Exit(1);
}

// take(out) gives what the reader's call returned: the record's size when it got one.
template <typename Take>
double RecordRate(Producer& producer, const char* what, Take take) {
    uint8_t out[kSensorRecordSize];
    const double start = bench::Now();
    producer.Start();
    for (uint32_t i = 0; i < kRecordsPerRound; ++i) {
        const uint32_t result = take(out);
        uint32_t sequence = 0;
        std::memcpy(&sequence, out, 4);
        if (result != kSensorRecordSize || sequence != i) {
            WrongRecord(what, result, i, sequence);
        }
        producer.Taken(i);
    }
    return NsPer(bench::Now() - start, kRecordsPerRound);
}

}  // namespace

int main() {
    tb::Monitor monitor;
    tb::Device* built = bench::BuildDevice(monitor, "orvsensor", "sensor");
    if (built == nullptr) {
        return 1;
    }
    tb::Device& device = *built;
    const EnqueueFn enqueue = tb::Library::Get().Export<EnqueueFn>("SensorEnqueueMessage");
    const DequeueFn dequeue = tb::Library::Get().Export<DequeueFn>("SensorDequeueMessage");

    // Round trip.
    uint8_t message[kMessageLength];
    for (uint32_t i = 0; i < kMessageLength; ++i) {
        message[i] = static_cast<uint8_t>(i * 13 + 1);
    }
    // The guest and the flag's partner spin, so each runs during its own side's rounds only; the
    // event partner waits on its event and stays up across all the rounds.
    const auto exportRound = [&] {
        bench::LoopThread guest(
            [&](const std::atomic<bool>& stop) { GuestAcknowledger(device, stop); });
        return ExportRoundTrip(enqueue, message);
    };
    PingPong events;
    std::thread partner([&] {
        while (WaitForSingleObject(events.there, INFINITE) == WAIT_OBJECT_0 && !events.stop) {
            SetEvent(events.back);
        }
    });
    PingPong flagged;
    const auto flagRound = [&] {
        bench::LoopThread flagPartner([&](const std::atomic<bool>& stop) {
            while (!stop) {
                if (flagged.flag.exchange(false, std::memory_order_acq_rel)) {
                    SetEvent(flagged.back);
                } else {
                    YieldProcessor();
                }
            }
        });
        return FlagThenEvent(flagged);
    };
    exportRound();  // warm-up of each
    EventPingPong(events);
    flagRound();
    const std::vector<bench::Pair> trips = bench::MeasurePairs(
        kRounds, exportRound, {[&] { return EventPingPong(events); }, flagRound});
    const bench::Pair& pingPong = trips[0];
    const bench::Pair& sameShape = trips[1];
    events.stop = true;
    SetEvent(events.there);
    partner.join();
    std::printf(
        "sensor round trip: export %.0f ns, event ping-pong %.0f ns (ratio %.2f); "
        "flag-then-event %.0f ns (ratio %.2f)\n",
        pingPong.library.median, pingPong.baseline.median, pingPong.ratio.median,
        sameShape.baseline.median, sameShape.ratio.median);

    // Record rate: both producers wait for their start between rounds, so both stay up.
    bench::Pair records;
    {
        uint8_t* half = device.Shared(1) + kSensorGuestToHostOffset;
        const uint32_t length = kSensorRecordSize;
        std::memcpy(half, &length, 4);
        Producer guest([&](uint32_t i) {
            std::memcpy(half + 4, &i, 4);
            device.Write32(kSensorRegRecordReady, 0);
        });
        const auto take = [&](uint8_t* out) { return dequeue(out, kSensorRecordSize); };
        PlainQueue queue;
        uint8_t bytes[kSensorRecordSize] = {};
        Producer producer([&](uint32_t i) {
            std::memcpy(bytes, &i, 4);
            queue.Push(bytes);
        });
        const auto plainTake = [&](uint8_t* out) {
            queue.Pop(out);
            return kSensorRecordSize;
        };
        constexpr char kDequeue[] = "SensorDequeueMessage";
        constexpr char kPlain[] = "the plain queue";
        RecordRate(guest, kDequeue, take);  // warm-up of each
        RecordRate(producer, kPlain, plainTake);
        records = bench::MeasurePair(
            kRounds, [&] { return RecordRate(guest, kDequeue, take); },
            [&] { return RecordRate(producer, kPlain, plainTake); });
        std::printf(
            "sensor records: dequeue %.0f ns/record, plain queue %.0f ns/record (ratio %.2f)\n",
            records.library.median, records.baseline.median, records.ratio.median);
    }
    bench::Row("sensor enqueue round trip vs event ping-pong", pingPong, kGoal);
    bench::Row("sensor dequeue per record vs CS+deque+event", records, kGoal);
    device.Destruct();
    return 0;
}
