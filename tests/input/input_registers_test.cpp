// The input device's register window as the guest sees it: values, refusals, the interrupt rule
// and the control register's emptying of the ring.
#include <cstring>
#include <string>
#include <vector>

#include "testbench/pci_checks.h"
#include "testbench/registry.h"
#include "tests/input/input_fixture.h"

namespace {

using namespace input_test;

TEST_F(InputDevice, RegistersReadTheirValues) {
    StoreWord(state().producer, 0x12345678u);
    // Bits other than bit 0 are stored and read back; with bit 0 clear they raise nothing.
    ASSERT_EQ(0, dev->Write32(0x00, 0xFFFFFFFEu));
    ASSERT_EQ(0, dev->Write32(0x04, 0x000000F0u));
    EXPECT_EQ(0x12345678u, state().consumer) << "the control write set consumer := producer";
    ASSERT_EQ(0, dev->Write32(0x14, 0xABCDEF01u));

    const struct {
        uint32_t offset;
        uint32_t value;
    } kReads[] = {
        {0x00, 0xFFFFFFFEu}, {0x04, 0x000000F0u}, {0x08, 256},
        {0x0c, 256},         {0x10, 0x12345678u}, {0x14, 0xABCDEF01u},
    };
    for (const auto& r : kReads) {
        EXPECT_EQ(r.value, dev->Read32(r.offset)) << "offset " << r.offset;
    }
    EXPECT_EQ(0, dev->irqLevel());
    EXPECT_TRUE(tb::LogMessages().empty());
}

TEST_F(InputDevice, PortRegistersReadTheRegistryAtEveryRead) {
    tb::ScopedVmRegistry registry;
    EXPECT_EQ(0xFFFFFFFFu, dev->Read32(0x18));
    EXPECT_EQ(0xFFFFFFFFu, dev->Read32(0x1c));

    registry.SetDword(tb::Key::Config, L"GlPort", 22468);
    registry.SetDword(tb::Key::Config, L"HostSensorPort", 22471);
    EXPECT_EQ(22468u, dev->Read32(0x18));
    EXPECT_EQ(22471u, dev->Read32(0x1c));

    registry.SetDword(tb::Key::Config, L"GlPort", 5000);
    registry.SetDword(tb::Key::Config, L"HostSensorPort", 0x80000000u);
    EXPECT_EQ(5000u, dev->Read32(0x18));
    EXPECT_EQ(0x80000000u, dev->Read32(0x1c));

    registry.Delete(tb::Key::Config, L"GlPort");
    EXPECT_EQ(0xFFFFFFFFu, dev->Read32(0x18));
    EXPECT_EQ(0x80000000u, dev->Read32(0x1c));
}

const tb::RefusedAccess kRefusals[] = {
    {false, 0x00, 2, "Cannot read 2 bytes at IOMEM offset 0"},
    {false, 0x10, 1, "Cannot read 1 bytes at IOMEM offset 16"},
    {false, 0x04, 8, "Cannot read 8 bytes at IOMEM offset 4"},
    {false, 0x24, 4, "Cannot read IOMEM offset 36"},
    {false, 0x02, 4, "Cannot read IOMEM offset 2"},
    {false, 0x3c, 4, "Cannot read IOMEM offset 60"},
    {true, 0x08, 4, "Cannot write IOMEM offset 8"},
    {true, 0x0c, 4, "Cannot write IOMEM offset 12"},
    {true, 0x10, 4, "Cannot write IOMEM offset 16"},
    {true, 0x18, 4, "Cannot write IOMEM offset 24"},
    {true, 0x1c, 4, "Cannot write IOMEM offset 28"},
    {true, 0x20, 4, "Cannot write IOMEM offset 32"},
    {true, 0x24, 4, "Cannot write IOMEM offset 36"},
    {true, 0x00, 2, "Cannot write 2 bytes at IOMEM offset 0"},
    {true, 0x04, 1, "Cannot write 1 bytes at IOMEM offset 4"},
};

TEST_F(InputDevice, RefusedAccessesAreLoggedAnswerMinusTwoAndChangeNothing) {
    StoreWord(state().producer, 7);
    StoreWord(state().consumer, 3);
    StoreWord(state().control, 1);
    StoreWord(state().status, 1);
    const auto words = [this] {
        return std::vector<uint32_t>{state().control, state().status, state().producer,
                                     state().consumer};
    };
    const std::vector<uint32_t> before = words();
    for (const tb::RefusedAccess& r : kRefusals) {
        tb::ExpectRefused(*dev, r);
        EXPECT_EQ(before, words());
    }
    EXPECT_TRUE(dev->irqHistory().empty());
    EXPECT_EQ(256u, dev->Read32(0x08));
}

// The line is control bit 0 AND status bit 0, set after every status write and every queued
// message and at no other time.
TEST_F(InputDevice, InterruptFollowsStatusWritesAndMessagesButNotControlWrites) {
    enum Action { kControl, kStatus, kMessage };
    const struct {
        Action action;
        uint32_t value;
        std::vector<int> sets;  // the set calls this step adds
        int level;
        uint32_t status;  // the status word after the step
    } kSteps[] = {
        {kMessage, 0, {0}, 0, 1},  // pending, but not enabled
        {kControl, 1, {}, 0, 1},   // enabling does not look at status
        {kMessage, 0, {1}, 1, 1},  // the next message raises it
        {kStatus, 0, {0}, 0, 0},   // the guest clears pending: lowered
        {kStatus, 3, {1}, 1, 3},   // a status write raises it too
        {kControl, 0, {}, 1, 3},   // disabling does not lower it
        {kStatus, 1, {0}, 0, 1},   // the next status write does
        {kMessage, 0, {0}, 0, 1},  // still disabled
        {kControl, 1, {}, 0, 1},   // status is set, the line stays low
        {kStatus, 0xFFFFFFFF, {1}, 1, 0xFFFFFFFF},
        {kMessage, 0, {1}, 1, 0xFFFFFFFF},  // already high: set again all the same
        {kStatus, 0xFFFFFFFE, {0}, 0, 0xFFFFFFFE},
        {kMessage, 0, {1}, 1, 0xFFFFFFFF},  // the pending bit joins the guest's bits
        // A driver's words with more bits set beside the ones that count: only bit 0 of each
        // decides, and the level handed over is 0 or 1.
        {kControl, 0xFFFFFFFE, {}, 1, 0xFFFFFFFF},
        {kStatus, 0x00000006, {0}, 0, 0x00000006},
        {kControl, 0x00000003, {}, 0, 0x00000006},
        {kStatus, 0x00000006, {0}, 0, 0x00000006},
        {kStatus, 0x00000007, {1}, 1, 0x00000007},
        {kControl, 0x00000002, {}, 1, 0x00000007},
        {kStatus, 0x00000003, {0}, 0, 0x00000003},
    };
    std::vector<int> expected;
    const char text[] = "touch";
    for (size_t i = 0; i < sizeof(kSteps) / sizeof(kSteps[0]); ++i) {
        SCOPED_TRACE(i);
        const auto& step = kSteps[i];
        switch (step.action) {
            case kControl:
                ASSERT_EQ(0, dev->Write32(0x00, step.value));
                break;
            case kStatus:
                ASSERT_EQ(0, dev->Write32(0x04, step.value));
                break;
            case kMessage:
                ASSERT_TRUE(Send(text, 5));
                break;
        }
        expected.insert(expected.end(), step.sets.begin(), step.sets.end());
        EXPECT_EQ(expected, dev->irqHistory());
        EXPECT_EQ(step.level, dev->irqLevel());
        EXPECT_EQ(step.status, dev->Read32(0x04));
    }
}

TEST_F(InputDevice, ControlWriteEmptiesTheRingAndLeavesTheLine) {
    ASSERT_EQ(0, dev->Write32(0x00, 1));
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(Send("key down 0x1e"));
    }
    EXPECT_EQ(3u, dev->Read32(0x10));
    EXPECT_EQ(0u, dev->Read32(0x14));
    dev->ClearIrqHistory();

    ASSERT_EQ(0, dev->Write32(0x00, 1));
    EXPECT_EQ(3u, dev->Read32(0x14));
    EXPECT_EQ(3u, dev->Read32(0x10));
    EXPECT_EQ(1u, dev->Read32(0x04)) << "pending stays until the guest clears it";
    EXPECT_EQ(1, dev->irqLevel());

    ASSERT_TRUE(Send("key up 0x1e"));
    ASSERT_EQ(0, dev->Write32(0x14, 1));  // the guest goes back: still emptied
    ASSERT_EQ(0, dev->Write32(0x00, 0));
    EXPECT_EQ(4u, dev->Read32(0x14));
    EXPECT_EQ(0u, dev->Read32(0x00));
    EXPECT_EQ(1, dev->irqLevel());
    EXPECT_EQ((std::vector<int>{1}), dev->irqHistory()) << "only the message set the line";
}

}  // namespace
