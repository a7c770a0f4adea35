// The sensor device's register window as the guest sees it: values, refusals, the interrupt
// rule and the enable bit.
#include <cstring>
#include <string>
#include <vector>

#include "testbench/pci_checks.h"
#include "tests/sensor/sensor_fixture.h"

namespace {

using namespace sensor_test;

TEST_F(SensorDevice, ControlAndStatusReadBackWholeWords) {
    ASSERT_EQ(0, dev->Write32(kRegControl, 0xFFFFFFFFu));
    ASSERT_EQ(0, dev->Write32(kRegStatus, 0xA5A5A5A4u));
    EXPECT_EQ(0xFFFFFFFFu, dev->Read32(kRegControl));
    EXPECT_EQ(0xA5A5A5A4u, dev->Read32(kRegStatus));
    ASSERT_EQ(0, dev->Write32(kRegControl, 0x80000001u));
    EXPECT_EQ(0x80000001u, dev->Read32(kRegControl));
    EXPECT_TRUE(dev->irqHistory().empty()) << "control and status writes leave the line alone";
    EXPECT_TRUE(tb::LogMessages().empty());
}

const tb::RefusedAccess kRefusals[] = {
    {false, 0x04, 4, "Cannot read IOMEM offset 4"},
    {false, 0x10, 4, "Cannot read IOMEM offset 16"},
    {false, 0x18, 4, "Cannot read IOMEM offset 24"},
    {false, 0x20, 4, "Cannot read IOMEM offset 32"},
    {false, 0x02, 4, "Cannot read IOMEM offset 2"},
    {false, 0x3c, 4, "Cannot read IOMEM offset 60"},
    {false, 0x00, 2, "Cannot read 2 bytes at IOMEM offset 0"},
    {false, 0x08, 1, "Cannot read 1 bytes at IOMEM offset 8"},
    {true, 0x04, 4, "Cannot write IOMEM offset 4"},
    {true, 0x0c, 4, "Cannot write IOMEM offset 12"},
    {true, 0x24, 4, "Cannot write IOMEM offset 36"},
    {true, 0x1a, 4, "Cannot write IOMEM offset 26"},
    {true, 0x00, 2, "Cannot write 2 bytes at IOMEM offset 0"},
    {true, 0x20, 8, "Cannot write 8 bytes at IOMEM offset 32"},
};

TEST_F(SensorDevice, RefusedAccessesAreLoggedAnswerMinusTwoAndChangeNothing) {
    StoreWord(state().status, 0x5);
    for (const tb::RefusedAccess& r : kRefusals) {
        tb::ExpectRefused(*dev, r);
        EXPECT_EQ(1u, state().control);
        EXPECT_EQ(0x5u, state().status);
    }
    EXPECT_TRUE(state().queue->empty()) << "a refused 0x18 write queues nothing";
    EXPECT_TRUE(dev->irqHistory().empty());
}

// Offsets far from the window, through the handler itself: the whole 64-bit difference counts.
TEST_F(SensorDevice, OffsetsBeyondThirtyTwoBitsAreRefused) {
    const RTGCPHYS base = dev->region(0).address;
    uint32_t value = 0xFFFFFFFFu;
    EXPECT_EQ(-2, dev->RawRead(base + 0x100000000ull, &value, 4));
    EXPECT_EQ(0u, value);
    EXPECT_EQ(-2, dev->RawWrite(base + 0x100000000ull + kRegControl, &value, 4));
    EXPECT_EQ(-2, dev->RawRead(base - 4, &value, 4));
    EXPECT_EQ(1u, state().control);
}

TEST_F(SensorDevice, AcknowledgeLowersTheLineAndStatusWriteDoesNot) {
    StoreWord(state().status, 0xF0);
    const Record message = Pattern(3, 5);
    auto sender = Send(message);
    ASSERT_TRUE(dev->WaitIrqLevel(1, kReturnsMs));
    EXPECT_EQ(0xF1u, dev->Read32(kRegStatus));

    // A status write replaces the word, bit 0 included, and leaves the line raised.
    ASSERT_EQ(0, dev->Write32(kRegStatus, 0x0));
    EXPECT_EQ(0u, dev->Read32(kRegStatus));
    EXPECT_EQ(1, dev->irqLevel());
    EXPECT_EQ((std::vector<int>{1}), dev->irqHistory());

    ASSERT_EQ(0, dev->Write32(kRegStatus, 0x6));
    ASSERT_EQ(0, dev->Write32(kRegAcknowledge, 0xDEAD));
    EXPECT_EQ(0x6u, dev->Read32(kRegStatus));
    EXPECT_EQ((std::vector<int>{1, 0}), dev->irqHistory());

    ASSERT_EQ(0, dev->Write32(kRegConsumed, 0));
    ASSERT_TRUE(sender->Wait(kReturnsMs));
    EXPECT_EQ(5u, sender->result());
    EXPECT_TRUE(tb::LogMessages().empty());
}

// Control bit 0 off: both exports refuse and the acknowledge write changes nothing; records are
// still queued, and handed out once bit 0 is on again.
TEST_F(SensorDevice, ControlBitZeroGatesTheExportsAndTheInterruptButNotTheQueue) {
    StoreWord(state().status, 1);
    ASSERT_EQ(0, dev->Write32(kRegControl, 0x2));
    const Record message = Pattern(4, 3);
    Record buffer(36);
    EXPECT_EQ(0u, Enqueue()(message.data(), 3));
    EXPECT_EQ(0u, Dequeue()(buffer.data(), 36));
    ASSERT_EQ(0, dev->Write32(kRegAcknowledge, 0));
    EXPECT_EQ((Lines{EnqueueRefused(), DequeueRefused(),
                     tb::Format(kNotEnabledYet, "SensorUpdateInterrupt")}),
              tb::LogMessages());
    EXPECT_EQ(1u, state().status) << "status and line unchanged";
    EXPECT_TRUE(dev->irqHistory().empty());
    EXPECT_EQ(0u, HostToGuestLength()) << "the refused sender wrote nothing";

    GuestRecord(Pattern(10));
    GuestRecord(Pattern(11));
    tb::LogClear();
    ASSERT_EQ(0, dev->Write32(kRegControl, 0x1));
    EXPECT_EQ(Pattern(10), TakeNow());
    EXPECT_EQ(Pattern(11), TakeNow());
    ASSERT_EQ(0, dev->Write32(kRegAcknowledge, 0));
    EXPECT_EQ(0u, state().status);
    EXPECT_EQ((std::vector<int>{0}), dev->irqHistory());
    EXPECT_TRUE(tb::LogMessages().empty());
}

// A sender already waiting when the guest disables the device keeps waiting for the guest's
// consumed write.
TEST_F(SensorDevice, GuestDisableLeavesAWaitingSenderWaiting) {
    const Record message = Pattern(5, 12);
    auto sender = Send(message);
    ASSERT_TRUE(dev->WaitIrqLevel(1, kReturnsMs));
    ASSERT_EQ(0, dev->Write32(kRegControl, 0));
    EXPECT_FALSE(sender->Wait(kStaysBlockedMs));
    ASSERT_EQ(0, dev->Write32(kRegConsumed, 0));
    ASSERT_TRUE(sender->Wait(kReturnsMs));
    EXPECT_EQ(12u, sender->result());
}

}  // namespace
