// Host-to-guest commands: the sender stores its command, raises the line and returns only after
// an acknowledgement of its own; senders are served one at a time; an early acknowledgement is
// kept for the next sender; destruction releases a sender that would wait for ever.
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "testbench/call_watch.h"
#include "testbench/failing_import.h"
#include "tests/audio/audio_fixture.h"

namespace {

using namespace audio_test;

TEST_F(AudioDevice, SenderRaisesTheLineAndReturnsOnlyAfterTheAcknowledge) {
    Sender sender(*dev, 0xC0DE0001u);
    ASSERT_TRUE(dev->WaitIrqLevel(1, kWaitMs));
    EXPECT_EQ(0xC0DE0001u, CommandWord());
    EXPECT_FALSE(sender.Returned(kStillMs)) << "no acknowledgement yet";

    ASSERT_EQ(0, dev->Write32(kRegAck, 0));
    EXPECT_TRUE(sender.Returned(kWaitMs));
    EXPECT_EQ((std::vector<int>{1, 0}), dev->irqHistory()) << "the sender never lowers the line";
    EXPECT_EQ(0xC0DE0001u, CommandWord()) << "the word is left for the guest";
    EXPECT_TRUE(tb::LogMessages().empty());
}

// The guest reads the command word when it sees the line: the word is stored before the line
// goes up.
TEST_F(AudioDevice, LineIsRaisedOnlyAfterTheCommandIsStored) {
    dev->ObserveIrq([this](int) { return std::vector<uint32_t>{CommandWord()}; });
    for (uint32_t command : {0xC0DE0001u, 0xC0DE0002u}) {  // the second over the first
        Sender sender(*dev, command);
        ASSERT_TRUE(dev->WaitIrqLevel(1, kWaitMs));
        ASSERT_EQ(0, dev->Write32(kRegAck, 0));
        EXPECT_TRUE(sender.Returned(kWaitMs));
    }
    std::vector<std::vector<uint32_t>> seen;
    for (const tb::Device::IrqSnapshot& snapshot : dev->irqSnapshots()) {
        seen.push_back({static_cast<uint32_t>(snapshot.level), snapshot.seen.at(0)});
    }
    EXPECT_EQ((std::vector<std::vector<uint32_t>>{
                  {1, 0xC0DE0001u}, {0, 0xC0DE0001u}, {1, 0xC0DE0002u}, {0, 0xC0DE0002u}}),
              seen);
}

std::string LineEntry(int level, uint32_t command) {
    return "line " + std::to_string(level) + " command " + std::to_string(command);
}

// The acknowledge lowers the line, then releases the sender. The other order lets the next
// sender raise the line before the acknowledge's lowering reaches the monitor: the line ends low
// with a sender waiting, and the guest never acknowledges it.
TEST_F(AudioDevice, AcknowledgeLowersTheLineBeforeItReleasesTheSender) {
    tb::OrderLog order;  // outlives the senders and the observer
    Sender first(*dev, 1);
    ASSERT_TRUE(dev->WaitIrqLevel(1, kWaitMs));
    Sender second(*dev, 2);
    dev->ObserveIrq([this, &order](int level) {
        order.Add(LineEntry(level, CommandWord()));
        return std::vector<uint32_t>{};
    });
    {
        // After its set, the acknowledge waits until the second sender has set the line.
        const tb::SetEventWatch watch(order, state().hToGIntrAckEvent, LineEntry(1, 2), kWaitMs);
        ASSERT_TRUE(watch.armed());
        ASSERT_EQ(0, dev->Write32(kRegAck, 0));
    }
    dev->ObserveIrq(nullptr);
    EXPECT_EQ((std::vector<std::string>{LineEntry(0, 1), "event set", LineEntry(1, 2)}),
              order.entries());
    EXPECT_EQ(1, dev->irqLevel()) << "the second sender's line survives the acknowledge";
    EXPECT_TRUE(first.Returned(kWaitMs));
    EXPECT_FALSE(second.Returned(kStillMs));
    ASSERT_EQ(0, dev->Write32(kRegAck, 0));
    EXPECT_TRUE(second.Returned(kWaitMs));
}

TEST_F(AudioDevice, TwoSendersEachReturnAfterAnAcknowledgeOfTheirOwn) {
    Sender first(*dev, 1);
    ASSERT_TRUE(dev->WaitIrqLevel(1, kWaitMs));
    std::unique_ptr<Sender> queued;
    {
        // The second sender is seen to reach the lock the first one holds.
        const tb::LockEntryCount lock(state().lock);
        ASSERT_TRUE(lock.armed());
        queued = std::make_unique<Sender>(*dev, 2);
        EXPECT_TRUE(lock.WaitForEntries(1, kWaitMs)) << "the second sender takes the lock";
    }
    Sender& second = *queued;
    EXPECT_FALSE(second.Returned(kStillMs));
    EXPECT_EQ(1u, CommandWord()) << "the second waits for the lock before it writes";
    EXPECT_FALSE(first.Returned(0));

    ASSERT_EQ(0, dev->Write32(kRegAck, 0));
    EXPECT_TRUE(first.Returned(kWaitMs));
    ASSERT_TRUE(dev->WaitIrqSetCount(3, kWaitMs)) << "the second raises the line again";
    EXPECT_EQ(2u, CommandWord());
    EXPECT_FALSE(second.Returned(kStillMs));

    ASSERT_EQ(0, dev->Write32(kRegAck, 0));
    EXPECT_TRUE(second.Returned(kWaitMs));
    EXPECT_EQ((std::vector<int>{1, 0, 1, 0}), dev->irqHistory());
}

TEST_F(AudioDevice, AnAcknowledgeWithNoSenderReleasesTheNextSenderAtOnce) {
    ASSERT_EQ(0, dev->Write32(kRegAck, 0));
    {
        Sender early(*dev, 5);
        EXPECT_TRUE(early.Returned(kWaitMs));
    }
    EXPECT_EQ(1, dev->irqLevel()) << "the line stays up until the guest's next acknowledge";
    EXPECT_EQ(5u, CommandWord());

    // The kept acknowledgement is used up: the next sender waits again.
    Sender next(*dev, 6);
    ASSERT_TRUE(dev->WaitIrqSetCount(3, kWaitMs));
    EXPECT_FALSE(next.Returned(kStillMs));
    ASSERT_EQ(0, dev->Write32(kRegAck, 0));
    EXPECT_TRUE(next.Returned(kWaitMs));
    EXPECT_EQ((std::vector<int>{0, 1, 1, 0}), dev->irqHistory());
}

TEST_F(AudioDevice, RefusedWritesNeitherLowerTheLineNorReleaseTheSender) {
    Sender sender(*dev, 3);
    ASSERT_TRUE(dev->WaitIrqLevel(1, kWaitMs));
    const uint8_t one = 1;
    EXPECT_EQ(-2, dev->Write(kRegAck, &one, 1));
    EXPECT_EQ(-2, dev->Write32(0x04, 0));
    EXPECT_EQ(0, dev->Write32(kRegGuestCommand, 0)) << "a guest command is no acknowledge";
    EXPECT_FALSE(sender.Returned(kStillMs));
    EXPECT_EQ((std::vector<int>{1}), dev->irqHistory());

    ASSERT_EQ(0, dev->Write32(kRegAck, 0));
    EXPECT_TRUE(sender.Returned(kWaitMs));
}

TEST_F(AudioDevice, FailedWaitIsLoggedAndTheLockIsLeft) {
    {
        const tb::FailingWait failing(1, ERROR_INVALID_HANDLE);
        ASSERT_TRUE(failing.armed());
        Sender sender(*dev, 4);
        EXPECT_TRUE(sender.Returned(kWaitMs)) << "the sender returns";
    }
    EXPECT_EQ(
        (Lines{tb::Format("audio: %s: WaitForSingleOjbect failed. WaitErr = %d. LastErr = "
                          "%d\n",
                          "AudioSendCommandToGuest", -1, static_cast<int>(ERROR_INVALID_HANDLE))}),
        tb::LogMessages());
    EXPECT_EQ((std::vector<int>{1}), dev->irqHistory()) << "the line stays up";

    Sender next(*dev, 5);
    ASSERT_TRUE(dev->WaitIrqSetCount(2, kWaitMs)) << "the next sender got the lock";
    EXPECT_EQ(5u, CommandWord());
    EXPECT_FALSE(next.Returned(kStillMs));
    ASSERT_EQ(0, dev->Write32(kRegAck, 0));
    EXPECT_TRUE(next.Returned(kWaitMs));
}

// Destruction runs on a thread of its own so that a destructor that hung would fail the test
// after the time limit instead of holding the run; the guest's acknowledgements let it go.
bool DestructReleasingSenders(tb::Device& dev, DWORD timeoutMs) {
    return tb::DestructWithin(dev, timeoutMs, [&dev] { dev.Write32(kRegAck, 0); });
}

TEST_F(AudioDevice, DestructionReleasesTheWaitingSenderAndTheQueuedOnes) {
    std::vector<std::unique_ptr<Sender>> senders;
    senders.push_back(std::make_unique<Sender>(*dev, 1));
    ASSERT_TRUE(dev->WaitIrqLevel(1, kWaitMs));
    for (uint32_t command = 2; command <= 4; ++command) {
        senders.push_back(std::make_unique<Sender>(*dev, command));
    }
    EXPECT_FALSE(senders[0]->Returned(kStillMs));

    ASSERT_TRUE(DestructReleasingSenders(*dev, kWaitMs));
    for (const auto& sender : senders) {
        EXPECT_TRUE(sender->Returned(kWaitMs));
    }
    EXPECT_EQ((std::vector<int>{1}), dev->irqHistory())
        << "the queued senders found the device gone and sent nothing";
    EXPECT_EQ(1u, CommandWord());
    EXPECT_TRUE(tb::LogMessages().empty());

    Sender late(*dev, 9);
    EXPECT_TRUE(late.Returned(kWaitMs)) << "after destruction a sender returns at once";
    EXPECT_EQ(1u, CommandWord());
}

// A sender that has raised the line and is about to wait when destruction begins: the release
// reaches it, and the destructor returns only once it has left, so that the monitor may free the
// instance data at once.
TEST_F(AudioDevice, DestructionWaitsForASenderAboutToWait) {
    tb::HeldWait held(1);  // the sender's wait
    ASSERT_TRUE(held.armed());
    Sender sender(*dev, 1);
    ASSERT_TRUE(held.WaitUntilHeld(kWaitMs));
    EXPECT_TRUE(tb::DestructWaitsForHeldThread(
        *dev, kStillMs, [&held] { held.Release(); }, kWaitMs));
    dev->RevokeMemory();
    EXPECT_TRUE(sender.Returned(kWaitMs)) << "the sender was released";
}

// Many senders and a guest that acknowledges every raise: each command is seen by the guest, and
// every sender returns.
TEST_F(AudioDevice, EverySenderIsServedWhileTheGuestAcknowledges) {
    constexpr uint32_t kSenders = 4;
    constexpr uint32_t kPerSender = 200;
    std::atomic<bool> stop{false};
    std::vector<uint32_t> seen;
    std::thread guest([&] {
        size_t acked = 0;
        while (!stop) {
            // Each raise is one command: the line was set to 1 once more than acknowledged.
            if (!dev->WaitIrqSetCount(2 * acked + 1, 20)) {
                continue;
            }
            seen.push_back(CommandWord());
            dev->Write32(kRegAck, 0);
            ++acked;
        }
    });
    HANDLE done = CreateSemaphoreW(nullptr, 0, kSenders, nullptr);
    std::vector<std::thread> hosts;
    for (uint32_t t = 0; t < kSenders; ++t) {
        hosts.emplace_back([t, done] {
            for (uint32_t i = 0; i < kPerSender; ++i) {
                Audio().sendCommandToGuest(t << 16 | i);
            }
            ReleaseSemaphore(done, 1, nullptr);
        });
    }
    bool finished = true;
    for (uint32_t t = 0; t < kSenders && finished; ++t) {
        finished = WaitForSingleObject(done, kWaitMs) == WAIT_OBJECT_0;
    }
    stop = true;
    guest.join();
    if (!finished) {
        DestroyWithin(*dev);  // releases every sender still there
    }
    for (std::thread& host : hosts) {
        host.join();
    }
    CloseHandle(done);
    ASSERT_TRUE(finished) << "a sender was not served";

    ASSERT_EQ(kSenders * kPerSender, seen.size());
    std::vector<uint32_t> next(kSenders, 0);
    for (uint32_t command : seen) {
        const uint32_t t = command >> 16;
        ASSERT_LT(t, kSenders);
        EXPECT_EQ(next[t], command & 0xFFFF) << "sender " << t;
        next[t] = (command & 0xFFFF) + 1;
    }
    EXPECT_EQ(2 * kSenders * kPerSender, dev->irqSetCount());
    EXPECT_EQ(0, dev->irqLevel());
}

}  // namespace

// Senders keep calling while the guest acknowledges; then the guest stops, leaving a sender
// waiting, and the monitor destroys the device and frees its instance data at once: every sender
// returns, and none is still inside the device when its memory goes (the monitor's guard pages
// would fault).
TEST(AudioSenders, SurviveTheDeviceBeingDestroyedAndFreedUnderThem) {
    UseFullBackEnd();
    constexpr uint32_t kSenders = 4;
    auto monitor = std::make_unique<tb::Monitor>();
    tb::Device& dev = monitor->ConstructAndPlace("orvaudio");
    ASSERT_EQ(0, dev.constructStatus());

    std::atomic<bool> guestStop{false};
    std::thread guest([&] {
        size_t acked = 0;
        while (!guestStop) {
            if (dev.WaitIrqSetCount(2 * acked + 1, 20)) {
                dev.Write32(kRegAck, 0);
                ++acked;
            }
        }
    });
    std::atomic<bool> stop{false};
    std::atomic<uint32_t> calls{0};
    std::vector<std::thread> hosts;
    for (uint32_t t = 0; t < kSenders; ++t) {
        hosts.emplace_back([&] {
            while (!stop) {
                Audio().sendCommandToGuest(1);
                ++calls;
            }
        });
    }
    const auto callsGrowBy = [&](uint32_t n) {
        const uint32_t target = calls + n;
        return tb::WaitUntil([&] { return calls >= target; }, kWaitMs);
    };
    EXPECT_TRUE(callsGrowBy(200)) << "the guest serves the senders";
    guestStop = true;
    guest.join();

    // On a thread of its own, so that a destruction that hung fails the run instead of holding it.
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread destroyer([&] {
        monitor.reset();
        SetEvent(done);
    });
    if (WaitForSingleObject(done, kWaitMs) != WAIT_OBJECT_0) {
        EndTheRun("the destruction did not end");
    }
    destroyer.join();
    CloseHandle(done);
    if (!callsGrowBy(200)) {
        EndTheRun("without a device a call did not return at once");
    }
    stop = true;
    for (std::thread& host : hosts) {
        host.join();
    }
}
