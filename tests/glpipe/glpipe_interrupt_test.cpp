// The acknowledged interrupt: a raise from a thread of the library's returns only after the
// guest's acknowledge, raises come one at a time, an acknowledge without a raise lets the next
// one through, and callbacks after destruction return at once.
#include "testbench/failing_import.h"
#include "tests/glpipe/glpipe_fixture.h"

namespace {

using namespace glpipe_test;

class GlPipeInterrupt : public GlPipeDevice {
  protected:
    void SetUp() override {
        GlPipeDevice::SetUp();
        Connect(5);  // gives the double the device's callbacks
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
};

TEST_F(GlPipeInterrupt, RaiseReturnsOnlyAfterTheAcknowledge) {
    const uint32_t ticket = RaiseAndWaitForLine(5);
    EXPECT_EQ(5u, irqCid());
    EXPECT_FALSE(gl.Wait(ticket, kStillMs)) << "returned before the guest acknowledged";
    EXPECT_EQ(0xFFFFFFFFu, dev->Read32(kPgaRegAck)) << "also while raised";

    EXPECT_EQ(0, dev->Write32(kPgaRegAck, 0x1234));
    EXPECT_TRUE(gl.Wait(ticket, kWaitMs));
    EXPECT_EQ((std::vector<int>{1, 0}), dev->irqHistory());
    EXPECT_EQ(5u, irqCid()) << "kept after the acknowledge";
    EXPECT_TRUE(tb::LogMessages().empty());
}

TEST_F(GlPipeInterrupt, TwoRaisersGoOneAfterTheOtherEachUntilItsOwnAcknowledge) {
    const uint32_t first = RaiseAndWaitForLine(5);
    const size_t sets = dev->irqSetCount();
    const uint32_t second = gl.StartRaise(9);
    ASSERT_NE(0u, second);
    EXPECT_FALSE(gl.Wait(second, kStillMs)) << "the second raise waits for the first";
    EXPECT_EQ(5u, irqCid());
    EXPECT_EQ(sets, dev->irqSetCount()) << "the second has not touched the line";

    EXPECT_EQ(0, dev->Write32(kPgaRegAck, 0));
    EXPECT_TRUE(gl.Wait(first, kWaitMs));
    ASSERT_TRUE(dev->WaitIrqSetCount(sets + 2, kWaitMs)) << "lowered, then raised for cid 9";
    EXPECT_EQ(9u, irqCid());
    EXPECT_FALSE(gl.Wait(second, kStillMs)) << "the first acknowledge was the first raise's";

    EXPECT_EQ(0, dev->Write32(kPgaRegAck, 0));
    EXPECT_TRUE(gl.Wait(second, kWaitMs));
    EXPECT_EQ((std::vector<int>{1, 0, 1, 0}), dev->irqHistory());
}

TEST_F(GlPipeInterrupt, AcknowledgeWithoutRaiseLetsTheNextRaiseThrough) {
    EXPECT_EQ(0, dev->Write32(kPgaRegAck, 0));
    const uint32_t ticket = gl.StartRaise(6);
    ASSERT_NE(0u, ticket);
    EXPECT_TRUE(gl.Wait(ticket, kWaitMs)) << "the left-over acknowledge releases it";
    EXPECT_EQ(6u, irqCid());
    EXPECT_EQ((std::vector<int>{0, 1}), dev->irqHistory()) << "the line stays high";

    const uint32_t next = RaiseAndWaitForLine(7);
    EXPECT_FALSE(gl.Wait(next, kStillMs)) << "one acknowledge releases one raise";
    EXPECT_EQ(0, dev->Write32(kPgaRegAck, 0));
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
    EXPECT_EQ(0, dev->Write32(kPgaRegAck, 0));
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
    EXPECT_EQ(0, dev->Destruct());
    EXPECT_TRUE(gl.Wait(ticket, kWaitMs));
}

TEST_F(GlPipeInterrupt, DestructionReleasesARaiseQueuedBehindTheWaitingOne) {
    const uint32_t first = RaiseAndWaitForLine(5);
    const uint32_t second = gl.StartRaise(9);
    ASSERT_NE(0u, second);
    EXPECT_FALSE(gl.Wait(second, kStillMs));
    EXPECT_EQ(0, dev->Destruct());
    EXPECT_TRUE(gl.Wait(first, kWaitMs));
    EXPECT_TRUE(gl.Wait(second, kWaitMs));
}

TEST_F(GlPipeInterrupt, CallbacksAfterDestructionReturnAtOnceAndTouchNothing) {
    EXPECT_EQ(0, dev->Destruct());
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

// A device built after one that was destroyed with an acknowledge left over starts afresh.
TEST_F(GlPipeInterrupt, NextDeviceDoesNotInheritAnAcknowledge) {
    EXPECT_EQ(0, dev->Write32(kPgaRegAck, 0));
    EXPECT_EQ(0, dev->Destruct());

    tb::Monitor next;
    tb::Device& again = next.ConstructAndPlace("orvpgaipc");
    ASSERT_EQ(0, again.constructStatus());
    ASSERT_EQ(0, glpipe_test::Ring(again, 5, kPgaCmdConnect));
    const uint32_t ticket = gl.StartRaise(5);
    ASSERT_NE(0u, ticket);
    ASSERT_TRUE(again.WaitIrqLevel(1, kWaitMs));
    EXPECT_EQ(5u, IrqCidOf(again));
    EXPECT_FALSE(gl.Wait(ticket, kStillMs));
    EXPECT_EQ(0, again.Write32(kPgaRegAck, 0));
    EXPECT_TRUE(gl.Wait(ticket, kWaitMs));
}

}  // namespace
