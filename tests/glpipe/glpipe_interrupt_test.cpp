// The acknowledged interrupt: a raise from a thread of the library's publishes its cid before it
// raises the line and returns only after the guest's acknowledge, which lowers the line before it
// releases the raise; raises come one at a time, an acknowledge without a raise lets the next one
// through, and callbacks after destruction return at once.
#include <string>
#include <vector>

#include "testbench/call_watch.h"
#include "testbench/failing_import.h"
#include "tests/glpipe/glpipe_fixture.h"

namespace {

using namespace glpipe_test;

std::string LineEntry(int level, uint32_t cid) {
    return "line " + std::to_string(level) + " irqCid " + std::to_string(cid);
}

class GlPipeInterrupt : public GlPipeDevice {
  protected:
    void SetUp() override {
        GlPipeDevice::SetUp();
        Connect(5);  // gives the double the device's callbacks
    }
    void TearDown() override {
        dev->ObserveIrq(nullptr);
        GlPipeDevice::TearDown();
    }
    // Starts a raise on a thread of the double's and waits until it has raised the line.
    uint32_t RaiseAndWaitForLine(uint32_t cid) {
        const size_t sets = dev->irqSetCount();
        const uint32_t ticket = gl.StartRaise(cid);
        EXPECT_NE(0u, ticket);
        EXPECT_TRUE(dev->WaitIrqSetCount(sets + 1, kWaitMs));
        EXPECT_EQ(1, dev->irqLevel());
        return ticket;
    }
    // Logs every set-interrupt call in `order` with the irqCid the guest would read then.
    void LogLines() {
        dev->ObserveIrq([this](int level) {
            order.Add(LineEntry(level, irqCid()));
            return std::vector<uint32_t>{};
        });
    }

    tb::OrderLog order;  // outlives the observer, which TearDown stops
};

TEST_F(GlPipeInterrupt, RaiseReturnsOnlyAfterTheAcknowledge) {
    const uint32_t ticket = RaiseAndWaitForLine(5);
    EXPECT_EQ(5u, irqCid());
    EXPECT_FALSE(gl.Wait(ticket, kStillMs)) << "returned before the guest acknowledged";
    EXPECT_EQ(0xFFFFFFFFu, dev->Read32(kRegAck)) << "also while raised";

    EXPECT_EQ(0, Acknowledge(0x1234));
    EXPECT_TRUE(gl.Wait(ticket, kWaitMs));
    EXPECT_EQ((std::vector<int>{1, 0}), dev->irqHistory());
    EXPECT_EQ(5u, irqCid()) << "kept after the acknowledge";
    EXPECT_TRUE(tb::LogMessages().empty());
}

// The guest reads irqCid when it sees the line: the cid is stored before the line goes up.
TEST_F(GlPipeInterrupt, LineIsRaisedOnlyAfterTheCidIsStored) {
    LogLines();
    for (uint32_t cid : {5u, 9u}) {  // for 9, irqCid held another cid before
        const uint32_t ticket = RaiseAndWaitForLine(cid);
        EXPECT_EQ(0, Acknowledge());
        EXPECT_TRUE(gl.Wait(ticket, kWaitMs));
    }
    EXPECT_EQ((std::vector<std::string>{LineEntry(1, 5), LineEntry(0, 5), LineEntry(1, 9),
                                        LineEntry(0, 9)}),
              order.entries());
}

// The acknowledge lowers the line, then releases the raise. The other order lets the next raise
// set the line before the acknowledge's lowering reaches the monitor: the line ends low with a
// raise waiting, and the guest never acknowledges it.
TEST_F(GlPipeInterrupt, AcknowledgeLowersTheLineBeforeItReleasesTheRaise) {
    const uint32_t first = RaiseAndWaitForLine(5);
    const uint32_t second = gl.StartRaise(9);
    ASSERT_NE(0u, second);
    LogLines();
    {
        // After its set, the acknowledge waits until the second raise has set the line.
        const tb::SetEventWatch watch(order, state().ackEvent, LineEntry(1, 9), kWaitMs);
        ASSERT_TRUE(watch.armed());
        EXPECT_EQ(0, Acknowledge());
    }
    EXPECT_EQ((std::vector<std::string>{LineEntry(0, 5), "event set", LineEntry(1, 9)}),
              order.entries());
    EXPECT_EQ(1, dev->irqLevel()) << "the second raise's line survives the acknowledge";
    EXPECT_TRUE(gl.Wait(first, kWaitMs));
    EXPECT_FALSE(gl.Wait(second, kStillMs));
    EXPECT_EQ(0, Acknowledge());
    EXPECT_TRUE(gl.Wait(second, kWaitMs));
}

TEST_F(GlPipeInterrupt, TwoRaisersGoOneAfterTheOtherEachUntilItsOwnAcknowledge) {
    const uint32_t first = RaiseAndWaitForLine(5);
    const size_t sets = dev->irqSetCount();
    uint32_t second = 0;
    {
        // The second raise is seen to reach the lock the first one holds.
        const tb::LockEntryCount lock(state().irqLock);
        ASSERT_TRUE(lock.armed());
        second = gl.StartRaise(9);
        ASSERT_NE(0u, second);
        EXPECT_TRUE(lock.WaitForEntries(1, kWaitMs)) << "the second raise takes the device's lock";
    }
    EXPECT_FALSE(gl.Wait(second, kStillMs)) << "the second raise waits for the first";
    EXPECT_EQ(5u, irqCid());
    EXPECT_EQ(sets, dev->irqSetCount()) << "the second has not touched the line";

    EXPECT_EQ(0, Acknowledge());
    EXPECT_TRUE(gl.Wait(first, kWaitMs));
    ASSERT_TRUE(dev->WaitIrqSetCount(sets + 2, kWaitMs)) << "lowered, then raised for cid 9";
    EXPECT_EQ(9u, irqCid());
    EXPECT_FALSE(gl.Wait(second, kStillMs)) << "the first acknowledge was the first raise's";

    EXPECT_EQ(0, Acknowledge());
    EXPECT_TRUE(gl.Wait(second, kWaitMs));
    EXPECT_EQ((std::vector<int>{1, 0, 1, 0}), dev->irqHistory());
}

TEST_F(GlPipeInterrupt, AcknowledgeWithoutRaiseLetsTheNextRaiseThrough) {
    EXPECT_EQ(0, Acknowledge());
    const uint32_t ticket = gl.StartRaise(6);
    ASSERT_NE(0u, ticket);
    EXPECT_TRUE(gl.Wait(ticket, kWaitMs)) << "the left-over acknowledge releases it";
    EXPECT_EQ(6u, irqCid());
    EXPECT_EQ((std::vector<int>{0, 1}), dev->irqHistory()) << "the line stays high";

    const uint32_t next = RaiseAndWaitForLine(7);
    EXPECT_FALSE(gl.Wait(next, kStillMs)) << "one acknowledge releases one raise";
    EXPECT_EQ(0, Acknowledge());
    EXPECT_TRUE(gl.Wait(next, kWaitMs));
}

TEST_F(GlPipeInterrupt, FailedWaitIsLoggedAndTheLockIsLeft) {
    {
        const tb::FailingWait failing(1, ERROR_INVALID_HANDLE);
        ASSERT_TRUE(failing.armed());
        const uint32_t ticket = gl.StartRaise(5);
        ASSERT_NE(0u, ticket);
        EXPECT_TRUE(gl.Wait(ticket, kWaitMs)) << "the raise returns to the library";
    }
    EXPECT_EQ((Lines{tb::Format("%s: WaitForSingleOjbect failed for cid %d, waitresult %d error %d",
                                "PgaIpcRaiseInterruptAcked", 5, -1,
                                static_cast<int>(ERROR_INVALID_HANDLE))}),
              tb::LogMessages());
    EXPECT_EQ((std::vector<int>{1}), dev->irqHistory()) << "the line stays up";

    const uint32_t next = RaiseAndWaitForLine(9);
    EXPECT_EQ(9u, irqCid()) << "the next raise got the lock";
    EXPECT_FALSE(gl.Wait(next, kStillMs));
    EXPECT_EQ(0, Acknowledge());
    EXPECT_TRUE(gl.Wait(next, kWaitMs));
}

TEST_F(GlPipeInterrupt, RaiseForACidAbove134IsIgnored) {
    for (uint32_t cid : {135u, 0xFFFFFFFFu}) {
        const uint32_t ticket = gl.StartRaise(cid);
        ASSERT_NE(0u, ticket);
        EXPECT_TRUE(gl.Wait(ticket, kWaitMs));
    }
    EXPECT_TRUE(dev->irqHistory().empty());
    EXPECT_EQ(0xFFFFFFFFu, irqCid());
}

TEST_F(GlPipeInterrupt, DestructionReleasesAWaitingRaise) {
    const uint32_t ticket = RaiseAndWaitForLine(5);
    EXPECT_FALSE(gl.Wait(ticket, kStillMs));
    DestroyWithin(*dev);
    EXPECT_TRUE(gl.Wait(ticket, kWaitMs));
}

TEST_F(GlPipeInterrupt, DestructionReleasesARaiseQueuedBehindTheWaitingOne) {
    const uint32_t first = RaiseAndWaitForLine(5);
    const uint32_t second = gl.StartRaise(9);
    ASSERT_NE(0u, second);
    EXPECT_FALSE(gl.Wait(second, kStillMs));
    DestroyWithin(*dev);
    EXPECT_TRUE(gl.Wait(first, kWaitMs));
    EXPECT_TRUE(gl.Wait(second, kWaitMs));
    EXPECT_EQ((std::vector<int>{1}), dev->irqHistory()) << "the queued raise raised nothing";
    EXPECT_EQ(5u, irqCid());
}

// A raise that has raised the line and is about to wait when destruction begins: the release
// reaches it, and the destructor returns only once it has left, so that the monitor may free the
// instance data at once.
TEST_F(GlPipeInterrupt, DestructionWaitsForARaiseAboutToWait) {
    tb::HeldWait held(1);  // the raise's wait
    ASSERT_TRUE(held.armed());
    const uint32_t ticket = RaiseAndWaitForLine(5);
    ASSERT_TRUE(held.WaitUntilHeld(kWaitMs));
    EXPECT_TRUE(tb::DestructWaitsForHeldThread(
        *dev, kStillMs, [&held] { held.Release(); }, kWaitMs));
    dev->RevokeMemory();
    EXPECT_TRUE(gl.Wait(ticket, kWaitMs)) << "the raise was released";
}

TEST_F(GlPipeInterrupt, CallbacksAfterDestructionReturnAtOnceAndTouchNothing) {
    DestroyWithin(*dev);
    dev->ClearIrqHistory();
    const uint32_t raise = gl.StartRaise(5);
    ASSERT_NE(0u, raise);
    EXPECT_TRUE(gl.Wait(raise, kWaitMs));
    const uint32_t close = gl.StartClose(5);
    ASSERT_NE(0u, close);
    EXPECT_TRUE(gl.Wait(close, kWaitMs));
    EXPECT_TRUE(dev->irqHistory().empty());
    EXPECT_EQ(0xFFFFFFFFu, irqCid());
}

// A device built after an acknowledge was left over, by a destroyed device or by one whose
// construction failed, starts afresh: its first raise waits for an acknowledge of its own.
TEST_F(GlPipeInterrupt, NextDeviceDoesNotInheritAnAcknowledge) {
    EXPECT_EQ(0, Acknowledge());
    DestroyWithin(*dev);
    for (const bool afterAFailedOne : {false, true}) {
        SCOPED_TRACE(afterAFailedOne ? "after a failed construction" : "after a destroyed device");
        if (afterAFailedOne) {
            registry.SetDword(tb::Key::Config, kGlMode, 3);
            tb::Monitor failing;
            tb::Device& failed = failing.Construct("orvpgaipc");
            ASSERT_EQ(-1, failed.constructStatus());
            ASSERT_EQ(0, failed.PlaceAll());
            EXPECT_EQ(0, glpipe_test::Acknowledge(failed));
            registry.SetDword(tb::Key::Config, kGlMode, 1);
        }
        tb::Monitor next;
        tb::Device& again = next.ConstructAndPlace("orvpgaipc");
        ASSERT_EQ(0, again.constructStatus());
        ASSERT_EQ(0, glpipe_test::Ring(again, 5, kConnect));
        const uint32_t ticket = gl.StartRaise(5);
        ASSERT_NE(0u, ticket);
        ASSERT_TRUE(again.WaitIrqLevel(1, kWaitMs));
        EXPECT_EQ(5u, IrqCidOf(again));
        EXPECT_FALSE(gl.Wait(ticket, kStillMs));
        EXPECT_EQ(0, glpipe_test::Acknowledge(again));
        EXPECT_TRUE(gl.Wait(ticket, kWaitMs));
        DestroyWithin(again);
    }
}

}  // namespace
