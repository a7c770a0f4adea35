// The camera device without a front end: its identity and regions, silent construction failures,
// the "Camera" switch, the register window's silent refusals, the control and request rules and
// the interrupt rule.
#include <cstring>

#include "testbench/pci_checks.h"
#include "tests/camera/camera_fixture.h"

namespace {

using namespace camera_test;

TEST_F(CameraDevice, WritesItsIdentityAndDeclaresItsThreeRegions) {
    Build(0);
    tb::ExpectPciIdentity(*dev, 0x7E51, 0x1002, 0x0006, 1);
    tb::ExpectPciHelperCalls(*dev, "orvcamera", {kSlotWordsBytes, kFrameSlotsBytes});
    const RTGCPHYS sizes[] = {0x40, 0x1000, 0x258000};
    for (unsigned i = 0; i < 3; ++i) {
        SCOPED_TRACE(i);
        EXPECT_TRUE(dev->region(i).declared);
        EXPECT_EQ(sizes[i], dev->region(i).size);
        EXPECT_NE(0u, dev->region(i).address);
        if (i > 0) {
            EXPECT_EQ(sizes[i], dev->region(i).ramSize);
            EXPECT_EQ("orvcamera", dev->region(i).ramDescription);
            EXPECT_EQ(dev->region(i).address, dev->region(i).exMappedAt);
        }
    }
    EXPECT_EQ(dev->Shared(1), state().slotWords);
    EXPECT_EQ(dev->Shared(2), state().frameSlots);
    ASSERT_EQ(1u, dev->mmioRegistrations().size());
    EXPECT_EQ(0x51u, dev->mmioRegistrations()[0].flags);
    EXPECT_EQ("orvcamera", dev->mmioRegistrations()[0].description);
}

TEST(CameraConstruction, FailedStepsReturnTheMonitorStatusSilently) {
    const struct {
        tb::Op op;
        int nth;
    } kSteps[] = {
        {tb::Op::PCIRegister, 1},         {tb::Op::MMIO2Register, 1},
        {tb::Op::MMIO2Register, 2},       {tb::Op::PCIIORegionRegister, 1},
        {tb::Op::PCIIORegionRegister, 3},
    };
    tb::ScopedVmRegistry registry;
    for (const auto& step : kSteps) {
        SCOPED_TRACE(static_cast<int>(step.op) * 10 + step.nth);
        tb::Monitor monitor;
        monitor.Register();
        monitor.FailCall(step.op, step.nth, -77);
        tb::LogClear();
        EXPECT_EQ(-77, monitor.Construct("orvcamera").constructStatus());
        EXPECT_TRUE(tb::LogMessages().empty());
    }
}

TEST_F(CameraDevice, SwitchedOffStartsNothingAndIgnoresEveryAccess) {
    for (int64_t value : {int64_t{-1}, int64_t{0}, int64_t{2}}) {
        SCOPED_TRACE(value);
        tb::Monitor local;
        if (value >= 0) {
            registry.SetDword(tb::Key::Config, L"Camera", static_cast<uint32_t>(value));
        } else {
            registry.Delete(tb::Key::Config, L"Camera");
        }
        local.Register();
        tb::Device& d = local.ConstructAndPlace("orvcamera");
        ASSERT_EQ(0, d.constructStatus());
        EXPECT_EQ(INVALID_HANDLE_VALUE,
                  CreateFileW(
                      (L"\\\\.\\pipe\\orvdevices-camera-" + std::to_wstring(GetCurrentProcessId()))
                          .c_str(),
                      GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0, nullptr))
            << "no pipe";
        tb::LogClear();
        for (uint32_t offset : {0x00u, 0x04u, 0x08u, 0x10u, 0x3cu, 0x02u}) {
            for (unsigned cb : {4u, 2u, 1u}) {
                uint32_t value32 = 0xDEADBEEF;
                EXPECT_EQ(0, d.Read(offset, &value32, cb));
                EXPECT_EQ(0u, value32 & (cb == 4 ? 0xFFFFFFFFu : (1u << (8 * cb)) - 1));
                const uint32_t all = 0xFFFFFFFF;
                EXPECT_EQ(0, d.Write(offset, &all, cb));
            }
        }
        const CameraState& s = *d.State<CameraState>();
        EXPECT_EQ(0u, s.control | s.status | s.width | s.height);
        EXPECT_TRUE(d.irqHistory().empty());
        EXPECT_TRUE(tb::LogMessages().empty());
        EXPECT_EQ(0, d.Destruct());
        EXPECT_EQ(Lines{tb::Format("%s -> %p", "CameraDestruct", d.ins())}, tb::LogMessages());
    }
}

TEST_F(CameraDevice, TheSwitchIsReadAgainAtEveryAccess) {
    CAMERA_TEST_IN_CHILD();
    Build(1);
    ASSERT_EQ(0, dev->Write32(kRegControl, 0x1));
    EXPECT_EQ(0x1u, dev->Read32(kRegControl));
    registry.SetDword(tb::Key::Config, L"Camera", 0);
    EXPECT_EQ(0u, dev->Read32(kRegControl));
    EXPECT_EQ(0, dev->Write32(kRegControl, 0x5));
    registry.SetDword(tb::Key::Config, L"Camera", 1);
    EXPECT_EQ(0x1u, dev->Read32(kRegControl));
}

TEST_F(CameraDevice, RefusesOtherAccessesSilently) {
    CAMERA_TEST_IN_CHILD();
    Build(1);
    const struct {
        bool write;
        uint32_t offset;
        unsigned cb;
    } kRefused[] = {
        {false, kRegWidth, 4},   {false, kRegHeight, 4}, {false, kRegRequest, 4},
        {false, 0x14, 4},        {false, 0x3c, 4},       {false, 0x02, 4},
        {false, kRegControl, 2}, {false, kRegStatus, 1}, {true, 0x14, 4},
        {true, 0x02, 4},         {true, 0x3c, 4},        {true, kRegControl, 2},
        {true, kRegWidth, 1},
    };
    for (const auto& r : kRefused) {
        SCOPED_TRACE(testing::Message()
                     << (r.write ? "write " : "read ") << r.offset << "/" << r.cb);
        uint32_t value = 0xA5A5A5A5;
        if (r.write) {
            EXPECT_EQ(-2, dev->Write(r.offset, &value, r.cb));
        } else {
            EXPECT_EQ(-2, dev->Read(r.offset, &value, r.cb));
            EXPECT_EQ(0u, value & (r.cb == 4 ? 0xFFFFFFFFu : (1u << (8 * r.cb)) - 1));
        }
    }
    // Offsets far beyond the window, whatever their high half.
    uint32_t value = 1;
    EXPECT_EQ(-2, dev->RawRead(dev->region(0).address + 0x100000010ull, &value, 4));
    EXPECT_EQ(-2, dev->RawWrite(dev->region(0).address - 4, &value, 4));
    const CameraState& s = state();
    EXPECT_EQ(0u, s.control | s.status | s.width | s.height);
    EXPECT_TRUE(tb::LogMessages().empty());
}

TEST_F(CameraDevice, ServesItsRegistersAndKeepsEveryBit) {
    CAMERA_TEST_IN_CHILD();
    Build(1);
    EXPECT_EQ(0, dev->Write32(kRegWidth, 640));
    EXPECT_EQ(0, dev->Write32(kRegHeight, 480));
    EXPECT_EQ(640u, state().width);
    EXPECT_EQ(480u, state().height);
    EXPECT_EQ(0, dev->Write32(kRegStatus, 0xF0F0F0F0));
    EXPECT_EQ(0xF0F0F0F0u, dev->Read32(kRegStatus));
    // Without a front end the start cannot go out: bit 1 reads 0, the others stay.
    EXPECT_EQ(0, dev->Write32(kRegControl, 0xFFFFFFFF));
    EXPECT_EQ(0xFFFFFFFDu, dev->Read32(kRegControl));
    EXPECT_TRUE(tb::LogMessages().empty());
}

TEST_F(CameraDevice, RequestsPastSlotThreeAreRefusedAndRequestsWhileNotStreamingIgnored) {
    CAMERA_TEST_IN_CHILD();
    Build(1);
    for (uint32_t i = 0; i < 4; ++i) {
        SetSlotWord(i, 0xAA);
    }
    for (uint32_t index : {4u, 5u, 0x80000000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(index);
        EXPECT_EQ(-2, dev->Write32(kRegRequest, index));
    }
    EXPECT_EQ(0, dev->Write32(kRegRequest, 2));
    for (uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(0xAAu, SlotWord(i));
    }
    EXPECT_TRUE(tb::LogMessages().empty());
}

TEST_F(CameraDevice, TheLineFollowsStatusWritesAndNotControlWrites) {
    CAMERA_TEST_IN_CHILD();
    Build(1);
    ASSERT_EQ(0, dev->Write32(kRegStatus, 1));
    EXPECT_EQ((std::vector<int>{0}), dev->irqHistory()) << "interrupt not enabled";
    ASSERT_EQ(0, dev->Write32(kRegControl, kIrqEnable));
    EXPECT_EQ((std::vector<int>{0}), dev->irqHistory()) << "a control write leaves the line";
    ASSERT_EQ(0, dev->Write32(kRegStatus, 1));
    EXPECT_EQ(1, dev->irqLevel());
    ASSERT_EQ(0, dev->Write32(kRegStatus, 0xFFFFFFFE));
    EXPECT_EQ(0, dev->irqLevel());
    EXPECT_EQ((std::vector<int>{0, 1, 0}), dev->irqHistory());

    // The words a driver writes to stream with interrupts: enable and streaming together; the
    // line is still bit 0 of each, at level 0 or 1.
    ASSERT_EQ(0, dev->Write32(kRegControl, 0x3));
    ASSERT_EQ(0, dev->Write32(kRegStatus, 0x3));
    EXPECT_EQ(1, dev->irqLevel());
    ASSERT_EQ(0, dev->Write32(kRegStatus, 0x2));
    EXPECT_EQ(0, dev->irqLevel());
    ASSERT_EQ(0, dev->Write32(kRegControl, 0x2));  // streaming, interrupts off
    ASSERT_EQ(0, dev->Write32(kRegStatus, 0x3));
    EXPECT_EQ((std::vector<int>{0, 1, 0, 1, 0, 0}), dev->irqHistory());
}

TEST_F(CameraDevice, ConstructionFailsWhenTheManagerCannotStart) {
    CAMERA_TEST_IN_CHILD();
    const std::wstring name =
        L"\\\\.\\pipe\\orvdevices-camera-" + std::to_wstring(GetCurrentProcessId());
    HANDLE held = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0, 0,
                                   100, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    registry.SetDword(tb::Key::Config, L"Camera", 1);
    monitor.Register();
    tb::LogClear();
    EXPECT_EQ(-1, monitor.ConstructAndPlace("orvcamera").constructStatus());
    EXPECT_TRUE(tb::LogMessages().empty());
    CloseHandle(held);
}

}  // namespace
