// Round trip of AudioSendCommandToGuest: the host stores a command, raises the line and waits
// for the acknowledgement; a guest thread sees the raise and acknowledges through register 0x08,
// which lowers the line and releases the sender.
//
// The monitor records the line with its count-only recorder, which wakes nobody, so the guest
// thread watches the count of set calls (as a virtual CPU polls for its interrupt) and only the
// acknowledgement is a kernel wake-up. Two baselines are measured in the same run, their rounds
// taken in turn with the device's and each paired with the device's round beside it:
//   - the bare two-thread ping-pong over two auto-reset events: two wake-ups per round trip;
//   - the same ping-pong with the guest's half as the device has it: the host publishes a word
//     the guest thread polls, and waits on one auto-reset event that the guest sets.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <thread>
#include <vector>

#include "bench/bench_device.h"
#include "bench/bench_table.h"
#include "devices/audio/audio_device.h"
#include "testbench/audio/audio_double.h"
#include "testbench/dll_directory.h"
#include "testbench/monitor.h"

namespace {

using SendFn = void(__cdecl*)(uint32_t);

constexpr int kRounds = 9;  // of each measurement, interleaved
constexpr uint32_t kTripsPerRound = 2000;
constexpr uint32_t kCallsPerPart = 5000;
constexpr double kGoal = 1.2;

double NsPer(double start, uint32_t count) {
    return (bench::Now() - start) * 1e9 / count;
}

// One round of the device: the host sends, a guest thread acknowledges every raise it sees.
double DeviceRound(tb::Device& device, SendFn send) {
    std::atomic<bool> stop{false};
    size_t seen = device.irqSetCount();  // before the first send can raise the line
    std::thread guest([&] {
        while (!stop.load(std::memory_order_relaxed)) {
            const size_t sets = device.irqSetCount();
            if (sets == seen) {
                YieldProcessor();
                continue;
            }
            device.Write32(kAudioRegIntrAck, 0);  // one more set call: the line lowered
            seen = sets + 1;
        }
    });
    const double start = bench::Now();
    for (uint32_t i = 0; i < kTripsPerRound; ++i) {
        send(i);
    }
    const double ns = NsPer(start, kTripsPerRound);
    stop = true;
    guest.join();
    return ns;
}

// One round of two threads and two auto-reset events.
double EventPingPongRound() {
    const HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop{false};
    std::thread guest([&] {
        for (;;) {
            WaitForSingleObject(ping, INFINITE);
            if (stop) {
                return;
            }
            SetEvent(pong);
        }
    });
    const double start = bench::Now();
    for (uint32_t i = 0; i < kTripsPerRound; ++i) {
        SetEvent(ping);
        WaitForSingleObject(pong, INFINITE);
    }
    const double ns = NsPer(start, kTripsPerRound);
    stop = true;
    SetEvent(ping);
    guest.join();
    CloseHandle(ping);
    CloseHandle(pong);
    return ns;
}

// One round of a polled word one way and one auto-reset event back.
double PolledPingPongRound() {
    const HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<uint32_t> word{0};
    std::atomic<bool> stop{false};
    std::thread guest([&] {
        uint32_t seen = 0;
        while (!stop.load(std::memory_order_relaxed)) {
            const uint32_t now = word.load(std::memory_order_acquire);
            if (now == seen) {
                YieldProcessor();
                continue;
            }
            seen = now;
            SetEvent(pong);
        }
    });
    const double start = bench::Now();
    for (uint32_t i = 1; i <= kTripsPerRound; ++i) {
        word.store(i, std::memory_order_release);
        WaitForSingleObject(pong, INFINITE);
    }
    const double ns = NsPer(start, kTripsPerRound);
    stop = true;
    guest.join();
    CloseHandle(pong);
    return ns;
}

// Where a round trip's time goes: its parts, each timed on one thread with nobody waiting.
double PartNs(const std::function<void(uint32_t)>& part) {
    return bench::Measure(kRounds,
                          [&] {
                              const double start = bench::Now();
                              for (uint32_t i = 0; i < kCallsPerPart; ++i) {
                                  part(i);
                              }
                              return NsPer(start, kCallsPerPart);
                          })
        .median;
}

void PrintParts(tb::Device& device, SendFn send) {
    const HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const double setEvent = PartNs([&](uint32_t) { SetEvent(event); });
    const double setAndWait = PartNs([&](uint32_t) {
        SetEvent(event);
        WaitForSingleObject(event, INFINITE);
    });
    CloseHandle(event);
    const double ack = PartNs([&](uint32_t) { device.Write32(kAudioRegIntrAck, 0); });
    // The acknowledgement given first, so that the send finds its event set and does not block.
    const double ackAndSend = PartNs([&](uint32_t i) {
        device.Write32(kAudioRegIntrAck, 0);
        send(i);
    });
    std::printf(
        "audio send parts (median ns): SetEvent %.0f; SetEvent + wait on it %.0f; guest's "
        "acknowledge write %.0f; acknowledge + send that does not block %.0f\n",
        setEvent, setAndWait, ack, ackAndSend);
    std::fflush(stdout);
}

void Print(const char* what, const bench::Pair& pair) {
    std::printf("%s: %.0f ns/trip (min %.0f), baseline %.0f ns/trip (min %.0f), ratio %.2f\n", what,
                pair.library.median, pair.library.min, pair.baseline.median, pair.baseline.min,
                pair.ratio.median);
    std::fflush(stdout);
}

}  // namespace

int main() {
    if (!tb::UseDllDirectory(audio_double::kFull)) {
        return 1;
    }
    tb::Monitor monitor;
    tb::Device* built = bench::BuildDevice(monitor, "orvaudio", "audio send");
    if (built == nullptr) {
        return 1;
    }
    tb::Device& device = *built;
    const SendFn send = tb::Library::Get().Export<SendFn>("AudioSendCommandToGuest");

    EventPingPongRound();  // warm-up
    const std::vector<bench::Pair> pairs =
        bench::MeasurePairs(kRounds, [&] { return DeviceRound(device, send); },
                            {EventPingPongRound, PolledPingPongRound});
    const bench::Pair& pingPong = pairs[0];
    const bench::Pair& polled = pairs[1];

    Print("audio send round trip vs two-event ping-pong", pingPong);
    Print("audio send round trip vs polled-word ping-pong", polled);
    bench::Row("audio send round trip / two-event ping-pong", pingPong, kGoal);
    bench::Row("audio send round trip / polled-word ping-pong", polled, kGoal);
    PrintParts(device, send);
    device.Destruct();
    return 0;
}
