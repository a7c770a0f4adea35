// The sensor device's construction and destruction: its PCI identity and regions, its log lines,
// failed steps, and when the exports can reach the device, also once its memory is gone.
#include <windows.h>

#include <cstring>
#include <string>

#include "testbench/child_process.h"
#include "testbench/construction_checks.h"
#include "testbench/pci_checks.h"
#include "tests/sensor/sensor_fixture.h"

namespace {

using namespace sensor_test;

TEST(SensorConstruction, WritesItsIdentityAndDeclaresItsTwoRegions) {
    tb::Monitor monitor;
    monitor.Register();
    tb::LogClear();
    tb::Device& dev = monitor.ConstructAndPlace("orvsensor");
    ASSERT_EQ(0, dev.constructStatus());
    EXPECT_EQ((Lines{tb::ConstructorLine(dev, "SensorConstruct"),
                     tb::Format("%s -> returning success", "SensorConstruct")}),
              tb::LogMessages());

    tb::ExpectPciIdentity(dev, 0x7E51, 0x100F, 0x0006, 1);
    tb::ExpectPciHelperCalls(dev, "orvsensor", {0x1000});
    EXPECT_EQ(0u, dev.Config32(0x08)) << "revision and class code";
    EXPECT_EQ(0u, dev.Config32(0x2c)) << "subsystem ids";

    tb::ExpectPciRegions(dev, "orvsensor", {0x40, 0x1000});
    tb::ExpectPciWindow(dev, "orvsensor");

    const SensorState& s = *dev.State<SensorState>();
    EXPECT_EQ(dev.Shared(1), s.shmem);
    EXPECT_EQ(dev.Shared(1), s.hostToGuest);
    EXPECT_EQ(dev.Shared(1) + 0x800, s.guestToHost);
    EXPECT_EQ(1u, s.control) << "construction sets bit 0 alone";
    EXPECT_EQ(0u, s.status);
    EXPECT_NE(nullptr, s.readWaitEvent);
    EXPECT_NE(nullptr, s.writeWaitEvent);
    EXPECT_NE(s.readWaitEvent, s.writeWaitEvent);
    ASSERT_NE(nullptr, s.queue);
    EXPECT_TRUE(s.queue->empty());
    EXPECT_TRUE(dev.irqHistory().empty()) << "construction leaves the line alone";
}

TEST(SensorConstruction, DestructorLogsAndClearsBitZeroAlone) {
    tb::Monitor monitor;
    tb::Device& dev = monitor.ConstructAndPlace("orvsensor");
    ASSERT_EQ(0, dev.constructStatus());
    ASSERT_EQ(0, dev.Write32(kRegControl, 0xF00Du));
    ASSERT_EQ(0, dev.Write32(kRegStatus, 0x3u));
    tb::LogClear();
    EXPECT_EQ(0, dev.Destruct());
    EXPECT_EQ((Lines{tb::DestructorLine(dev, "SensorDestruct")}), tb::LogMessages());
    EXPECT_EQ(0xF00Cu, dev.State<SensorState>()->control);
    EXPECT_EQ(0x3u, dev.State<SensorState>()->status);
    EXPECT_TRUE(dev.irqHistory().empty()) << "destruction leaves the line alone";
}

// In a fresh process the exports are called before any device was ever built; then after the
// device was destroyed, and again once the monitor has freed its instance data and shared page:
// they must refuse without reading that memory, which now faults.
TEST(SensorConstruction, ExportsRefuseBeforeConstructionAfterDestructionAndOnceFreed) {
    TB_RUN_IN_CHILD(L"Android_71");
    const Record message = Pattern(1, 8);
    Record buffer(36);
    const auto callBoth = [&] {
        EXPECT_EQ(0u, Enqueue()(message.data(), 8));
        EXPECT_EQ(0u, Dequeue()(buffer.data(), 36));
        EXPECT_EQ((Lines{EnqueueRefused(), DequeueRefused()}), tb::LogMessages());
        tb::LogClear();
    };
    callBoth();
    {
        tb::Monitor monitor;
        tb::Device& dev = monitor.ConstructAndPlace("orvsensor");
        ASSERT_EQ(0, dev.constructStatus());
        dev.Write32(kRegRecordReady, 0);
        EXPECT_EQ(36u, Dequeue()(buffer.data(), 36)) << "the device works in between";
        ASSERT_EQ(0, dev.Destruct());
        tb::LogClear();
        callBoth();
    }
    callBoth();  // the monitor has freed the instance data
}

using tb::FailedStep;

class SensorConstructionFails : public ::testing::TestWithParam<FailedStep> {};

TEST_P(SensorConstructionFails, ReturnsTheStatusAndLeavesTheExportsRefusing) {
    const FailedStep& step = GetParam();
    tb::Monitor monitor;
    tb::Device& dev = tb::ConstructFailing(monitor, "orvsensor", step);
    Lines expected = {tb::ConstructorLine(dev, "SensorConstruct")};
    if (step.line != nullptr) {
        EXPECT_EQ(step.status, dev.constructStatus());
        expected.push_back(tb::Format(step.line, step.status));
    } else {
        EXPECT_EQ(0, dev.constructStatus());
        expected.push_back(tb::Format("%s -> returning success", "SensorConstruct"));
    }
    EXPECT_EQ(expected, tb::LogMessages());
    if (step.line == nullptr) {
        return;
    }
    const SensorState& s = *dev.State<SensorState>();
    EXPECT_EQ(0u, s.control);
    EXPECT_EQ(nullptr, s.queue);
    EXPECT_EQ(nullptr, s.readWaitEvent);

    // A window declared before the failure can still be placed; the guest may enable the device
    // through it and write every register, and the exports still refuse.
    if (dev.region(0).declared) {
        ASSERT_EQ(0, dev.Place(0, 0xA0000000ull));
        EXPECT_EQ(0, dev.Write32(kRegControl, 1));
        EXPECT_EQ(0, dev.Write32(kRegRecordReady, 0));
        EXPECT_EQ(0, dev.Write32(kRegConsumed, 0));
        EXPECT_EQ(0, dev.Write32(kRegAcknowledge, 0));
        EXPECT_EQ(1u, dev.Read32(kRegControl));
    }
    tb::LogClear();
    const Record message = Pattern(2, 4);
    Record buffer(36);
    EXPECT_EQ(0u, Enqueue()(message.data(), 4));
    EXPECT_EQ(0u, Dequeue()(buffer.data(), 36));
    EXPECT_EQ((Lines{EnqueueRefused(), DequeueRefused()}), tb::LogMessages());
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, SensorConstructionFails,
    ::testing::Values(FailedStep{tb::Op::PCIRegister, 1, -5, "Cannot register PCI device: %d",
                                 "PciDevice"},
                      FailedStep{tb::Op::MMIO2Register, 1, -8,
                                 "Cannot register PCI shared memory: %d", "SharedRam"},
                      FailedStep{tb::Op::PCIIORegionRegister, 1, -10,
                                 "Cannot register PCI MMIO region: %d", "Window"},
                      FailedStep{tb::Op::PCIIORegionRegister, 2, -11,
                                 "Cannot register PCI shared memory region: %d", "SharedRegion"},
                      FailedStep{tb::Op::PCIIORegionRegister, 2, 7, nullptr, "PositiveStatus"}),
    [](const ::testing::TestParamInfo<FailedStep>& info) { return std::string(info.param.name); });

// The device is built, destroyed and built again in one process: each device answers the
// exports between its construction and its destruction, and only then.
TEST(SensorConstruction, EachNewDeviceReopensTheExports) {
    for (int cycle = 0; cycle < 3; ++cycle) {
        SCOPED_TRACE(cycle);
        tb::Monitor monitor;
        tb::Device& dev = monitor.ConstructAndPlace("orvsensor");
        ASSERT_EQ(0, dev.constructStatus());
        const Record record = Pattern(static_cast<uint8_t>(cycle));
        std::memcpy(dev.Shared(1) + 0x800, "\x24\0\0\0", 4);
        std::memcpy(dev.Shared(1) + 0x804, record.data(), 36);
        ASSERT_EQ(0, dev.Write32(kRegRecordReady, 0));
        Record buffer(36);
        EXPECT_EQ(36u, Dequeue()(buffer.data(), 36));
        EXPECT_EQ(record, buffer);
        ASSERT_EQ(0, dev.Destruct());
        EXPECT_EQ(0u, Dequeue()(buffer.data(), 36));
    }
}

}  // namespace
