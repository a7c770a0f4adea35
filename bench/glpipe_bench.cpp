// Round trip of the GL pipe device's acknowledged interrupt against the platform's own wake-up.
// The library side calls PgaIpcRaiseInterruptAcked, as the rendering library does from its
// thread: it publishes the cid, raises the line and waits for the acknowledge. A guest thread
// watches the line, as a vCPU takes an interrupt, and writes the acknowledge register as soon as
// it sees it high. The baseline is a bare two-thread ping-pong over two auto-reset events, one
// round trip per pair of wake-ups. Since the guest spins on the line rather than waiting, the
// device's round trip holds one wake-up of a waiting thread, not two; a second row therefore
// compares it with the same shape done bare: one thread raises a flag and waits on an event,
// the other spins on the flag and sets the event. The monitor records the line with its
// count-only recorder. The library's rounds and both baselines' are taken in turn.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

#include "bench/bench_device.h"
#include "bench/bench_table.h"
#include "bench/bench_thread.h"
#include "core/guest_word.h"
#include "devices/glpipe/pgaipc_device.h"
#include "testbench/dll_directory.h"
#include "testbench/glpipe/gl_double_api.h"
#include "testbench/monitor.h"
#include "testbench/registry.h"

namespace {

constexpr int kRounds = 7;
constexpr int kTripsPerRound = 5000;
constexpr uint32_t kCid = 5;
constexpr double kGoal = 1.2;

double LibraryRound(gl_double::RaiseFn raise) {
    const double start = bench::Now();
    for (int i = 0; i < kTripsPerRound; ++i) {
        raise(kCid);
    }
    return (bench::Now() - start) * 1e9 / kTripsPerRound;
}

struct PingPong {
    HANDLE ping = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    HANDLE pong = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    std::atomic<bool> stop{false};
};

// The spinning partner's flag for the second baseline.
std::atomic<int> g_flag{0};

double SpinBaselineRound(HANDLE ack) {
    const double start = bench::Now();
    for (int i = 0; i < kTripsPerRound; ++i) {
        g_flag.store(1, std::memory_order_release);
        WaitForSingleObject(ack, INFINITE);
    }
    return (bench::Now() - start) * 1e9 / kTripsPerRound;
}

double BaselineRound(PingPong& events) {
    const double start = bench::Now();
    for (int i = 0; i < kTripsPerRound; ++i) {
        SetEvent(events.ping);
        WaitForSingleObject(events.pong, INFINITE);
    }
    return (bench::Now() - start) * 1e9 / kTripsPerRound;
}

}  // namespace

int main() {
    if (!tb::UseDllDirectory(gl_double::kFull)) {
        return 1;
    }
    tb::ScopedVmRegistry registry;
    registry.SetDword(tb::Key::Config, L"GlMode", 1);
    tb::Monitor monitor;
    tb::Device* built = bench::BuildDevice(monitor, "orvpgaipc", "glpipe");
    if (built == nullptr) {
        return 1;
    }
    tb::Device& device = *built;
    // A connection hands the library the device's raise callback.
    PgaIpcCommand& block = reinterpret_cast<PgaIpcCommand*>(device.Shared(1))[kCid];
    StoreWord(block.command, kPgaCmdConnect);
    device.Write32(kPgaRegDoorbell, kCid);
    const gl_double::RaiseFn raise = gl_double::GlDouble(L"RU-Revizi-Devudu.dll").RaiseCallback();
    if (raise == nullptr) {
        std::printf("glpipe: the library was handed no raise callback\n");
        return 1;
    }

    // The guest: acknowledges each raise the moment it sees the line high. The acknowledge lowers
    // the line before it releases the raiser, so a high line is always a new raise. It spins, so
    // it runs during the library's rounds only, as the spinning partner runs during its own.
    const auto libraryRound = [&] {
        bench::LoopThread guest([&](const std::atomic<bool>& stop) {
            while (!stop.load(std::memory_order_relaxed)) {
                if (device.irqLevel() == 1) {
                    device.Write32(kPgaRegAck, 0);
                } else {
                    YieldProcessor();
                }
            }
        });
        return LibraryRound(raise);
    };

    // The ping-pong partner waits on its event, so it stays up across all the rounds.
    PingPong events;
    std::thread partner([&] {
        for (;;) {
            WaitForSingleObject(events.ping, INFINITE);
            if (events.stop.load(std::memory_order_relaxed)) {
                return;
            }
            SetEvent(events.pong);
        }
    });
    HANDLE ack = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    const auto spinRound = [&] {
        bench::LoopThread spinner([&](const std::atomic<bool>& stop) {
            while (!stop.load(std::memory_order_relaxed)) {
                if (g_flag.load(std::memory_order_acquire) == 1) {
                    g_flag.store(0, std::memory_order_relaxed);
                    SetEvent(ack);
                } else {
                    YieldProcessor();
                }
            }
        });
        return SpinBaselineRound(ack);
    };

    libraryRound();  // warm-up of each
    BaselineRound(events);
    spinRound();
    const std::vector<bench::Pair> pairs = bench::MeasurePairs(
        kRounds, libraryRound, {[&] { return BaselineRound(events); }, spinRound});
    const bench::Pair& pingPong = pairs[0];
    const bench::Pair& spin = pairs[1];
    events.stop = true;
    SetEvent(events.ping);
    partner.join();
    CloseHandle(ack);

    std::printf(
        "glpipe acked raise: %.0f ns/round trip; event ping-pong %.0f ns, ratio %.2f; "
        "spin and event %.0f ns, ratio %.2f (%zu line sets)\n",
        pingPong.library.median, pingPong.baseline.median, pingPong.ratio.median,
        spin.baseline.median, spin.ratio.median, device.irqSetCount());
    bench::Row("glpipe acked interrupt vs event ping-pong", pingPong, kGoal);
    bench::Row("glpipe acked interrupt vs spin and event", spin, kGoal);
    device.Destruct();
    CloseHandle(events.ping);
    CloseHandle(events.pong);
    return 0;
}
