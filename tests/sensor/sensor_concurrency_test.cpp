// The sensor device under several host senders and readers and a guest driver at once, and the
// exports racing the destructor.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "tests/sensor/sensor_fixture.h"

namespace {

using namespace sensor_test;

constexpr uint32_t kSenders = 3;
constexpr uint32_t kMessagesEach = 300;
constexpr uint32_t kReaders = 3;
constexpr uint32_t kRecords = 3000;
constexpr DWORD kHangGuardMs = 60000;  // only ends a hung run; never a measure of speed

// A numbered message: sender (4 bytes), sequence (4 bytes), then bytes that depend on both, so a
// torn, mixed or misplaced message shows.
uint32_t MessageLength(uint32_t sender, uint32_t seq) {
    return 8 + (seq * 131 + sender * 17) % 2037;  // 8 to 2044
}
uint8_t MessageByte(uint32_t sender, uint32_t seq, size_t i) {
    return static_cast<uint8_t>(sender * 59 + seq * 3 + i * 11);
}
Record BuildMessage(uint32_t sender, uint32_t seq) {
    Record message(MessageLength(sender, seq));
    std::memcpy(message.data(), &sender, 4);
    std::memcpy(message.data() + 4, &seq, 4);
    for (size_t i = 8; i < message.size(); ++i) {
        message[i] = MessageByte(sender, seq, i);
    }
    return message;
}

// A numbered record: sequence (4 bytes), then 32 bytes that depend on it.
Record BuildRecord(uint32_t seq) {
    Record record(36);
    std::memcpy(record.data(), &seq, 4);
    for (size_t i = 4; i < 36; ++i) {
        record[i] = static_cast<uint8_t>(seq * 7 + i * 13);
    }
    return record;
}

TEST_F(SensorDevice, SendersReadersAndGuestTogetherLoseAndRepeatNothing) {
    std::atomic<bool> abort{false};
    std::vector<std::string> guestErrors;
    std::vector<uint32_t> nextSeq(kSenders, 0);
    uint32_t acknowledged = 0;

    // The guest driver: serves each raised line (acknowledge, then consumed, so that the next
    // sender's line is never lowered by mistake) and writes its records in between.
    AsyncCall guest([&]() -> uint32_t {
        uint32_t produced = 0;
        uint8_t* half = page() + kGuestToHost;
        while (!abort && (acknowledged < kSenders * kMessagesEach || produced < kRecords)) {
            if (dev->irqLevel() == 1) {
                uint32_t length = 0, sender = 0, seq = 0;
                std::memcpy(&length, page(), 4);
                std::memcpy(&sender, HostToGuestBytes(), 4);
                std::memcpy(&seq, HostToGuestBytes() + 4, 4);
                if (sender >= kSenders || length != MessageLength(sender, seq) ||
                    std::memcmp(HostToGuestBytes(), BuildMessage(sender, seq).data(), length) !=
                        0) {
                    guestErrors.push_back("torn message at " + std::to_string(acknowledged));
                } else if (seq != nextSeq[sender]) {
                    guestErrors.push_back("sender " + std::to_string(sender) + ": got " +
                                          std::to_string(seq) + ", expected " +
                                          std::to_string(nextSeq[sender]));
                }
                if (sender < kSenders) {
                    nextSeq[sender] = seq + 1;
                }
                ++acknowledged;
                dev->Write32(kRegAcknowledge, 0);
                dev->Write32(kRegConsumed, 0);
            } else if (produced < kRecords) {
                const Record record = BuildRecord(produced++);
                const uint32_t length = 36;
                std::memcpy(half, &length, 4);
                std::memcpy(half + 4, record.data(), 36);
                dev->Write32(kRegRecordReady, 0);
            } else if (!dev->WaitIrqLevel(1, kHangGuardMs)) {
                guestErrors.push_back("no message with " +
                                      std::to_string(kSenders * kMessagesEach - acknowledged) +
                                      " outstanding");
                break;
            }
        }
        return produced;
    });

    std::vector<std::unique_ptr<AsyncCall>> senders;
    std::atomic<uint32_t> wrongResults{0};
    for (uint32_t t = 0; t < kSenders; ++t) {
        senders.emplace_back(new AsyncCall([&, t]() -> uint32_t {
            for (uint32_t seq = 0; seq < kMessagesEach && !abort; ++seq) {
                const Record message = BuildMessage(t, seq);
                if (Enqueue()(message.data(), static_cast<uint32_t>(message.size())) !=
                    message.size()) {
                    ++wrongResults;
                }
            }
            return 0;
        }));
    }

    // Each reader keeps the sequence numbers it received; the destructor ends the last waits.
    std::atomic<uint32_t> taken{0};
    HANDLE allTaken = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::vector<std::vector<uint32_t>> received(kReaders);
    std::vector<std::unique_ptr<AsyncCall>> readers;
    for (uint32_t r = 0; r < kReaders; ++r) {
        readers.emplace_back(new AsyncCall([&, r]() -> uint32_t {
            Record buffer(36);
            while (Dequeue()(buffer.data(), 36) == 36) {
                uint32_t seq = 0;
                std::memcpy(&seq, buffer.data(), 4);
                received[r].push_back(buffer == BuildRecord(seq) ? seq : 0xFFFFFFFFu);
                if (++taken == kRecords) {
                    SetEvent(allTaken);
                }
            }
            return 0;
        }));
    }

    bool finished = guest.Wait(kHangGuardMs);
    for (auto& sender : senders) {
        finished = sender->Wait(kHangGuardMs) && finished;
    }
    finished = WaitForSingleObject(allTaken, kHangGuardMs) == WAIT_OBJECT_0 && finished;
    CloseHandle(allTaken);
    abort = !finished;
    EnterCriticalSection(state().queueLock);
    const bool queueEmpty = state().queue->empty();
    LeaveCriticalSection(state().queueLock);
    ASSERT_TRUE(
        DestructWithin(*dev, kReturnsMs));  // releases the readers blocked on the empty queue
    for (auto& reader : readers) {
        ASSERT_TRUE(reader->Wait(kReturnsMs));
    }
    ASSERT_TRUE(finished);

    EXPECT_EQ(std::vector<std::string>{}, guestErrors);
    EXPECT_EQ(kSenders * kMessagesEach, acknowledged);
    EXPECT_EQ(std::vector<uint32_t>(kSenders, kMessagesEach), nextSeq);
    EXPECT_EQ(0u, wrongResults.load());
    EXPECT_EQ(kRecords, guest.result());

    // Every record once; each reader's records in the order the guest wrote them.
    std::vector<int> seen(kRecords, 0);
    for (uint32_t r = 0; r < kReaders; ++r) {
        SCOPED_TRACE(r);
        for (size_t i = 0; i < received[r].size(); ++i) {
            const uint32_t seq = received[r][i];
            ASSERT_LT(seq, kRecords) << "a torn record";
            ++seen[seq];
            if (i > 0) {
                EXPECT_LT(received[r][i - 1], seq);
            }
        }
    }
    EXPECT_EQ(std::vector<int>(kRecords, 1), seen);
    EXPECT_TRUE(queueEmpty);
    for (const std::string& line : tb::LogMessages()) {
        EXPECT_EQ(std::string::npos, line.find("Cannot")) << line;
    }
}

TEST(SensorConcurrency, ExportsRacingTheDestructorAlwaysReturnAndThenRefuse) {
    constexpr int kCallsAfter = 20;
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        tb::Monitor monitor;
        tb::Device& dev = monitor.ConstructAndPlace("orvsensor");
        ASSERT_EQ(0, dev.constructStatus());
        uint8_t* page = dev.Shared(1);

        std::atomic<bool> gone{false}, stop{false};
        std::atomic<long> calls{0}, nonZeroAfter{0}, zeroAfter{0};
        HANDLE busy = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // enough calls made
        // The guest consumes every message and queues a record now and then, so that the racing
        // calls pass their waits rather than only queue up behind them. The test monitor keeps
        // the device's memory until it goes, so the guest's writes may go on after the destructor.
        AsyncCall guest([&]() -> uint32_t {
            const uint32_t length = 36;
            std::memcpy(page + kGuestToHost, &length, 4);
            while (!stop) {
                dev.Write32(kRegAcknowledge, 0);
                dev.Write32(kRegConsumed, 0);
                dev.Write32(kRegRecordReady, 0);
                SwitchToThread();
            }
            return 0;
        });
        std::vector<std::unique_ptr<AsyncCall>> hosts;
        for (uint32_t t = 0; t < 4; ++t) {
            hosts.emplace_back(new AsyncCall([&, t]() -> uint32_t {
                Record buffer(36);
                for (int after = 0; after < kCallsAfter;) {
                    const bool wasGone = gone;
                    const uint32_t result =
                        t % 2 == 0 ? Enqueue()(buffer.data(), 8) : Dequeue()(buffer.data(), 36);
                    if (++calls == 500) {
                        SetEvent(busy);
                    }
                    if (wasGone) {
                        ++(result != 0 ? nonZeroAfter : zeroAfter);
                        ++after;
                    }
                }
                return 0;
            }));
        }
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(busy, kHangGuardMs));
        CloseHandle(busy);
        ASSERT_TRUE(DestructWithin(dev, kReturnsMs));
        gone = true;
        for (auto& host : hosts) {
            ASSERT_TRUE(host->Wait(kHangGuardMs));
        }
        stop = true;
        ASSERT_TRUE(guest.Wait(kHangGuardMs));
        EXPECT_EQ(0, nonZeroAfter.load());
        EXPECT_EQ(4L * kCallsAfter, zeroAfter.load());
    }
}

}  // namespace
