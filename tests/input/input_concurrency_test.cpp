// The input device under several host threads and a guest driver at once, and the export racing
// the destructor.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "tests/input/input_fixture.h"

namespace {

using namespace input_test;

constexpr uint32_t kHostThreads = 4;
constexpr uint32_t kPerThread = 2000;
constexpr DWORD kHangGuardMs = 10000;  // only ends a hung run; never a measure of speed
constexpr DWORD kStallMs = 5000;       // the guest driver's longest wait for a message

// A numbered message: thread (4 bytes), sequence (4 bytes), length (2 bytes), then bytes that
// depend on all three, so a torn, mixed or misplaced message shows.
size_t LengthOf(uint32_t thread, uint32_t seq) {
    return 64 + (seq * 37 + thread * 11) % 193;  // 64 to 256
}
uint8_t BodyByte(uint32_t thread, uint32_t seq, size_t i) {
    return static_cast<uint8_t>(thread * 67 + seq * 13 + i * 7);
}
size_t BuildMessage(uint32_t thread, uint32_t seq, uint8_t* out) {
    const size_t length = LengthOf(thread, seq);
    const uint16_t length16 = static_cast<uint16_t>(length);
    std::memcpy(out, &thread, 4);
    std::memcpy(out + 4, &seq, 4);
    std::memcpy(out + 8, &length16, 2);
    for (size_t i = 10; i < length; ++i) {
        out[i] = BodyByte(thread, seq, i);
    }
    return length;
}

// What the guest driver found.
struct Delivery {
    std::vector<uint32_t> next = std::vector<uint32_t>(kHostThreads, 0);  // per thread
    uint32_t delivered = 0;
    std::vector<std::string> errors;

    void Take(const uint8_t* slot) {
        uint32_t thread = 0, seq = 0;
        uint16_t length = 0;
        std::memcpy(&thread, slot, 4);
        std::memcpy(&seq, slot + 4, 4);
        std::memcpy(&length, slot + 8, 2);
        ++delivered;
        if (thread >= kHostThreads || length != LengthOf(thread, seq)) {
            errors.push_back("bad header at delivery " + std::to_string(delivered));
            return;
        }
        if (seq != next[thread]) {
            errors.push_back("thread " + std::to_string(thread) + ": got " + std::to_string(seq) +
                             ", expected " + std::to_string(next[thread]));
        }
        next[thread] = seq + 1;
        for (size_t i = 10; i < length; ++i) {
            if (slot[i] != BodyByte(thread, seq, i)) {
                errors.push_back("torn message " + std::to_string(thread) + "/" +
                                 std::to_string(seq));
                return;
            }
        }
    }
};

TEST_F(InputDevice, EveryMessageOfEveryThreadArrivesWholeOnceAndInOrder) {
    // Enabled first: a control write discards whatever is in the ring.
    ASSERT_EQ(0, dev->Write32(0x00, 1));
    const uint32_t total = kHostThreads * kPerThread;
    std::atomic<bool> abort{false}, hostsDone{false};
    Delivery delivery;

    // The guest driver: on the line, clear pending first, then take everything up to the producer
    // it reads, so a message placed meanwhile raises the line again.
    std::thread guest([&] {
        uint32_t consumer = dev->Read32(0x14);
        uint8_t copy[256];
        ULONGLONG lastProgress = GetTickCount64();
        while (delivery.delivered < total) {
            if (!dev->WaitIrqLevel(1, 20)) {
                // No line: the hosts have stopped, or nothing has come for too long.
                if (hostsDone || GetTickCount64() - lastProgress > kStallMs) {
                    delivery.errors.push_back("no interrupt with " +
                                              std::to_string(total - delivery.delivered) +
                                              " messages outstanding");
                    break;
                }
                continue;
            }
            lastProgress = GetTickCount64();
            dev->Write32(0x04, 0);
            const uint32_t producer = dev->Read32(0x10);
            if (producer - consumer > 256u) {
                delivery.errors.push_back("producer " + std::to_string(producer) +
                                          " overran consumer " + std::to_string(consumer));
                break;
            }
            for (; consumer != producer; ++consumer) {
                std::memcpy(copy, ring() + (consumer % 256u) * 256u, sizeof(copy));
                delivery.Take(copy);
            }
            dev->Write32(0x14, consumer);
        }
        abort = true;
    });

    // Each host thread waits for at least as many free slots as there are host threads: then the
    // free count can never fall below the number of calls in flight, and no message is dropped.
    std::atomic<uint32_t> refused{0};
    std::vector<std::thread> hosts;
    for (uint32_t t = 0; t < kHostThreads; ++t) {
        hosts.emplace_back([&, t] {
            uint8_t message[256];
            for (uint32_t seq = 0; seq < kPerThread; ++seq) {
                const size_t length = BuildMessage(t, seq, message);
                for (;;) {
                    if (abort) {
                        return;
                    }
                    const uint32_t consumer = LoadWord(state().consumer);  // first: it only grows
                    const uint32_t producer = LoadWord(state().producer);
                    if (static_cast<int32_t>(consumer - producer + 256u) >=
                        static_cast<int32_t>(kHostThreads)) {
                        break;
                    }
                    SwitchToThread();
                }
                if (!Send(message, static_cast<int32_t>(length))) {
                    ++refused;
                }
            }
        });
    }
    for (std::thread& host : hosts) {
        host.join();
    }
    hostsDone = true;
    guest.join();

    EXPECT_EQ(0u, refused.load());
    EXPECT_EQ(std::vector<std::string>{}, delivery.errors);
    EXPECT_EQ(total, delivery.delivered);
    EXPECT_EQ(std::vector<uint32_t>(kHostThreads, kPerThread), delivery.next);
    EXPECT_EQ(total, state().producer);
    // The line ends as the latest status says: a guest status write and a message never crossed.
    EXPECT_EQ(static_cast<int>(state().control & state().status & 1u), dev->irqLevel());
    for (const std::string& line : tb::LogMessages()) {
        EXPECT_EQ(std::string::npos, line.find("Cannot enqueue")) << line;
    }
}

// Waits, yielding the processor, until the condition holds; false after the time limit. Yielding
// keeps the race tight where there are processors to spare and lets the other side run where
// there is only one.
template <typename Condition>
bool YieldUntil(Condition condition) {
    const ULONGLONG deadline = GetTickCount64() + kHangGuardMs;
    while (!condition()) {
        if (GetTickCount64() > deadline) {
            return false;
        }
        SwitchToThread();
    }
    return true;
}

// A guest status write and a message, started together round after round: once both are done,
// the line must be what control and status say, whichever came second.
TEST_F(InputDevice, LineFollowsTheLatestStatusWhenTheGuestRacesAMessage) {
    constexpr int kRounds = 4000;
    ASSERT_EQ(0, dev->Write32(0x00, 1));
    std::atomic<int> round{0}, done{0};
    std::atomic<bool> hung{false};
    const auto worker = [&](bool guest) {
        const char text[] = "tap";
        for (int r = 1; r <= kRounds; ++r) {
            if (!YieldUntil([&] { return round.load() >= r || hung; }) || hung) {
                hung = true;
                return;
            }
            if (guest) {
                dev->Write32(0x14, dev->Read32(0x10));
                dev->Write32(0x04, 0);
            } else {
                Send(text, 3);
            }
            ++done;
        }
    };
    std::thread guest(worker, true);
    std::thread host(worker, false);
    int mismatches = 0;
    for (int r = 1; r <= kRounds && !hung; ++r) {
        round = r;
        if (!YieldUntil([&] { return done.load() >= 2 * r || hung; })) {
            hung = true;
        }
        mismatches += dev->irqLevel() != static_cast<int>(state().status & 1u) ? 1 : 0;
    }
    guest.join();
    host.join();
    EXPECT_FALSE(hung) << "a round did not finish";
    EXPECT_EQ(0, mismatches);
}

TEST(InputConcurrency, ExportRacingTheDestructorAlwaysReturnsAndThenRefuses) {
    constexpr int kCallsAfter = 20;
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        tb::Monitor monitor;
        tb::Device& dev = monitor.ConstructAndPlace("orvinput");
        ASSERT_EQ(0, dev.constructStatus());
        ASSERT_EQ(0, dev.Write32(0x00, 1));

        std::atomic<bool> gone{false}, stop{false};
        std::atomic<long> calls{0}, trueAfter{0}, falseAfter{0};
        // The guest keeps taking messages, so the racing calls copy and set the line rather than
        // find a full ring. The test monitor keeps the device's memory until it goes, so its
        // handlers may still run after the destructor.
        std::thread guest([&] {
            while (!stop) {
                dev.Write32(0x14, dev.Read32(0x10));
                dev.Write32(0x04, 0);
                SwitchToThread();
            }
        });
        std::vector<std::thread> hosts;
        for (uint32_t t = 0; t < kHostThreads; ++t) {
            hosts.emplace_back([&, t] {
                uint8_t message[256];
                const size_t length = BuildMessage(t, 0, message);
                for (int after = 0; after < kCallsAfter;) {
                    const bool wasGone = gone;
                    const bool queued = Enqueue()(message, static_cast<int32_t>(length));
                    ++calls;
                    if (wasGone) {
                        ++(queued ? trueAfter : falseAfter);
                        ++after;
                    }
                }
            });
        }
        EXPECT_TRUE(YieldUntil([&] { return calls >= 2000; })) << "the host threads stalled";
        EXPECT_EQ(0, dev.Destruct());
        gone = true;
        for (std::thread& host : hosts) {
            host.join();
        }
        stop = true;
        guest.join();
        EXPECT_EQ(0, trueAfter.load());
        EXPECT_EQ(static_cast<long>(kHostThreads) * kCallsAfter, falseAfter.load());
    }
}

}  // namespace
