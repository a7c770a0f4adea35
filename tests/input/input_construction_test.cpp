// The input device's construction and destruction: its PCI identity and regions, its log lines,
// failed steps, the boot-parameter region and when the export can reach the device.
#include <windows.h>

#include <cstring>
#include <ostream>
#include <string>

#include "testbench/child_process.h"
#include "testbench/construction_checks.h"
#include "testbench/pci_checks.h"
#include "testbench/registry.h"
#include "tests/input/input_fixture.h"

namespace {

using namespace input_test;

TEST(InputConstruction, WritesItsIdentityAndDeclaresItsThreeRegions) {
    tb::Monitor monitor;
    tb::Device& dev = monitor.ConstructAndPlace("orvinput");
    ASSERT_EQ(0, dev.constructStatus());

    tb::ExpectPciIdentity(dev, 0x7E51, 0x1000, 0x0006, 1);
    EXPECT_EQ(0u, dev.Config32(0x08)) << "revision and class code";

    tb::ExpectPciRegions(dev, "orvinput", {0x40, 0x10000, 0x1000});
    tb::ExpectPciWindow(dev, "orvinput");
    const InputState& s = *dev.State<InputState>();
    EXPECT_EQ(dev.Shared(1), s.ring);
    EXPECT_EQ(dev.Shared(2), s.bootParams);

    EXPECT_TRUE(dev.irqHistory().empty()) << "construction leaves the line alone";
    EXPECT_EQ(0u, s.control | s.status | s.producer | s.consumer);
}

// Construction, a second placement of the window, and the line raised and lowered: every call
// into the monitor carries the arguments the monitor relies on.
TEST_F(InputDevice, CallsTheMonitorWithTheFixedArguments) {
    ASSERT_EQ(0, dev->Write32(0x00, 1));
    ASSERT_TRUE(Send("tap"));
    ASSERT_EQ(0, dev->Write32(0x14, dev->Read32(0x10)));
    ASSERT_EQ(0, dev->Write32(0x04, 0));
    ASSERT_EQ(0, dev->irqLevel());
    ASSERT_EQ(0, dev->Place(0, 0xE0001000));
    tb::ExpectPciHelperCalls(*dev, "orvinput", {0x10000u, 0x1000u});
}

TEST(InputConstruction, LogsConstructorAndDestructorAndOpensTheExportBetween) {
    tb::Monitor monitor;
    monitor.Register();
    tb::LogClear();
    tb::Device& dev = monitor.ConstructAndPlace("orvinput");
    ASSERT_EQ(0, dev.constructStatus());
    EXPECT_EQ((Lines{tb::ConstructorLine(dev, "InputConstruct")}), tb::LogMessages());

    tb::LogClear();
    const char text[] = "key";
    EXPECT_TRUE(Enqueue()(text, 3));
    EXPECT_EQ(0, dev.Destruct());
    EXPECT_FALSE(Enqueue()(text, 3));
    EXPECT_EQ((Lines{tb::DestructorLine(dev, "InputDestruct"), kNotStarted}), tb::LogMessages());
    EXPECT_EQ(1u, dev.State<InputState>()->producer) << "the refused call queued nothing";
    EXPECT_EQ((std::vector<int>{0}), dev.irqHistory()) << "destruction leaves the line alone";
}

// In a fresh process the export is called before any device was ever built, and again after the
// device has gone.
TEST(InputConstruction, ExportRefusesBeforeTheFirstConstructionAndAfterDestruction) {
    TB_RUN_IN_CHILD(L"Android_77");
    const char text[] = "early";
    EXPECT_FALSE(Enqueue()(text, 5));
    EXPECT_FALSE(Enqueue()(nullptr, 0));
    EXPECT_EQ(2u, tb::LogCount(kNotStarted));

    tb::LogClear();
    {
        tb::Monitor monitor;
        ASSERT_EQ(0, monitor.ConstructAndPlace("orvinput").constructStatus());
        EXPECT_TRUE(Enqueue()(text, 5));
        EXPECT_EQ(0u, tb::LogCount(kNotStarted));
    }
    EXPECT_FALSE(Enqueue()(text, 5));
    EXPECT_EQ(1u, tb::LogCount(kNotStarted));
}

using tb::FailedStep;

class InputConstructionFails : public ::testing::TestWithParam<FailedStep> {};

TEST_P(InputConstructionFails, ReturnsTheStatusAndLeavesTheExportRefusing) {
    const FailedStep& step = GetParam();
    tb::Monitor monitor;
    tb::Device& dev = tb::ConstructFailing(monitor, "orvinput", step);

    Lines expected = {tb::ConstructorLine(dev, "InputConstruct")};
    if (step.line != nullptr) {
        EXPECT_EQ(step.status, dev.constructStatus());
        expected.push_back(tb::Format(step.line, step.status));
    } else {
        EXPECT_EQ(0, dev.constructStatus()) << "a positive status counts as success";
    }
    EXPECT_EQ(expected, tb::LogMessages());

    tb::LogClear();
    const char text[] = "x";
    EXPECT_EQ(step.line == nullptr, Enqueue()(text, 1));
    EXPECT_EQ(step.line == nullptr ? 0u : 1u, tb::LogCount(kNotStarted));
    if (step.line != nullptr) {
        EXPECT_TRUE(dev.irqHistory().empty());
    }
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, InputConstructionFails,
    ::testing::Values(
        FailedStep{tb::Op::PCIRegister, 1, -5, "Cannot register PCI device: %d", "PciDevice"},
        FailedStep{tb::Op::MMIO2Register, 1, -8, "Cannot register PCI shared memory: %d",
                   "RingRam"},
        FailedStep{tb::Op::MMIO2Register, 2, -9, "Cannot register PCI shared memory: %d",
                   "BootParameterRam"},
        FailedStep{tb::Op::PCIIORegionRegister, 1, -10, "Cannot register PCI MMIO region: %d",
                   "Window"},
        FailedStep{tb::Op::PCIIORegionRegister, 2, -11,
                   "Cannot register PCI shared memory region: %d", "RingRegion"},
        FailedStep{tb::Op::PCIIORegionRegister, 3, -12,
                   "Cannot register PCI shared memory region: %d", "BootParameterRegion"},
        FailedStep{tb::Op::PCIIORegionRegister, 3, 7, nullptr, "PositiveStatus"}),
    [](const ::testing::TestParamInfo<FailedStep>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Boot parameters

struct BootCase {
    const char* name;
    bool present;
    std::wstring text;     // the registry value
    std::string expected;  // the bytes region 2 begins with, before their NUL
};

void PrintTo(const BootCase& c, std::ostream* os) {
    *os << c.name;
}

class InputBootParameters : public ::testing::TestWithParam<BootCase> {};

TEST_P(InputBootParameters, AreCopiedWithTheirNulAndNeverPastTheRegion) {
    const BootCase& c = GetParam();
    tb::ScopedVmRegistry registry;
    if (c.present) {
        registry.SetString(tb::Key::Guest, L"BootParameters", c.text);
    }
    tb::Monitor monitor;
    monitor.FillSharedRam(0xEE);  // what the device does not write keeps this
    tb::Device& dev = monitor.ConstructAndPlace("orvinput");
    ASSERT_EQ(0, dev.constructStatus());
    const uint8_t* region = dev.Shared(2);
    ASSERT_LT(c.expected.size(), 0x1000u);
    EXPECT_EQ(0, std::memcmp(c.expected.data(), region, c.expected.size()));
    EXPECT_EQ(0, region[c.expected.size()]);
    size_t written = 0x1000;
    while (written > c.expected.size() + 1 && region[written - 1] == 0xEE) {
        --written;
    }
    EXPECT_EQ(c.expected.size() + 1, written) << "the bytes behind the NUL are not written";
}

INSTANTIATE_TEST_SUITE_P(
    Texts, InputBootParameters,
    ::testing::Values(
        BootCase{"Missing", false, L"", ""}, BootCase{"Empty", true, L"", ""},
        BootCase{"Short", true, L"console=ttyS0 androidboot.hardware=orv",
                 "console=ttyS0 androidboot.hardware=orv"},
        BootCase{"Utf8", true, L"lang=fran\u00e7ais \u6f22\u5b57 \U0001F600",
                 "lang=fran\xc3\xa7"
                 "ais \xe6\xbc\xa2\xe5\xad\x97 \xf0\x9f\x98\x80"},
        BootCase{"FillsTheRegion", true, std::wstring(4095, L'a'), std::string(4095, 'a')},
        BootCase{"CutAt4095", true, std::wstring(4096, L'b'), std::string(4095, 'b')},
        BootCase{"LongCutAt4095", true, std::wstring(2500, L'c') + std::wstring(2500, L'd'),
                 std::string(2500, 'c') + std::string(1595, 'd')},
        // The cut counts bytes: a character that straddles it loses its tail.
        BootCase{"CutInsideACharacter", true, std::wstring(4094, L'e') + L"\u00e9",
                 std::string(4094, 'e') + "\xc3"}),
    [](const ::testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// The VM number, from the name on the monitor's command line

struct VmNameCase {
    const char* label;
    const wchar_t* name;
    uint32_t expected;
};

void PrintTo(const VmNameCase& c, std::ostream* os) {
    *os << c.label;
}

class InputVmNumber : public ::testing::TestWithParam<VmNameCase> {};

TEST_P(InputVmNumber, IsScannedFromTheNameAtEveryRead) {
    TB_RUN_IN_CHILD(GetParam().name);
    tb::Monitor monitor;
    tb::Device& dev = monitor.ConstructAndPlace("orvinput");
    ASSERT_EQ(0, dev.constructStatus());
    EXPECT_EQ(GetParam().expected, dev.Read32(0x20));
    EXPECT_EQ(GetParam().expected, dev.Read32(0x20));
}

INSTANTIATE_TEST_SUITE_P(Names, InputVmNumber,
                         ::testing::Values(VmNameCase{"Android_3", L"Android_3", 3},
                                           VmNameCase{"Android", L"Android", 0},
                                           VmNameCase{"Android_x", L"Android_x", 0},
                                           VmNameCase{"Android_minus2", L"Android_-2", 0xFFFFFFFEu},
                                           VmNameCase{"NotAndroid", L"Other_5", 0}),
                         [](const ::testing::TestParamInfo<VmNameCase>& info) {
                             return std::string(info.param.label);
                         });

}  // namespace
