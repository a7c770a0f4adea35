// The GL pipe device's construction and destruction: its PCI identity and regions, the fill of
// region 1, "GlMode" and its log lines, which library is loaded, from where, and what a library
// lacking an entry point gives.
#include <windows.h>

#include <algorithm>
#include <ostream>
#include <string>

#include "testbench/child_process.h"
#include "testbench/pci_checks.h"
#include "tests/glpipe/glpipe_fixture.h"

namespace {

using namespace glpipe_test;

std::string ReadModeLine(int value) {
    return tb::Format(kReadModeLine, tb::KeyPath(tb::Key::Config).c_str(), "GlMode", value);
}

TEST_F(GlPipeDevice, WritesItsIdentityAndDeclaresItsThreeRegions) {
    tb::ExpectPciIdentity(*dev, 0x1AF4, 0x10F0, 0x0006, 1);
    tb::ExpectPciHelperCalls(*dev, "orvpgaipc", {0x2000000, 0x2000000});
    EXPECT_EQ(0u, dev->Config32(0x08)) << "revision and class code";
    tb::ExpectPciRegions(*dev, "orvpgaipc", {0x40, 0x2000000, 0x2000000});
    tb::ExpectPciWindow(*dev, "orvpgaipc");
    EXPECT_EQ(dev->Shared(1), state().region1);
    EXPECT_EQ(dev->Shared(2), state().region2);
    EXPECT_EQ(0xFFFFFFFFu, state().ackReadValue);
}

TEST_F(GlPipeDevice, FillsRegionOneWithOnesAndLeavesRegionTwo) {
    const uint8_t* region1 = dev->Shared(1);
    size_t notFilled = 0;
    for (size_t i = 0; i < kRegionSize; ++i) {
        notFilled += region1[i] != 0xFF;
    }
    EXPECT_EQ(0u, notFilled);
    EXPECT_EQ(0xFFFFFFFFu, irqCid()) << "no raise yet";
    const uint8_t* region2 = dev->Shared(2);
    EXPECT_EQ(0u, region2[0] | region2[kRegionSize - 1]) << "as the monitor provided it";
}

TEST(GlPipeConstruction, GlModeOneLoadsItsLibraryQuietlyAndDestructionLogs) {
    UseFullDoubles();
    Construction built;
    built.SetMode(1);
    tb::Device& dev = built.Build();
    ASSERT_EQ(0, dev.constructStatus());
    EXPECT_EQ(Lines{ReadModeLine(1)}, tb::LogMessages()) << "no entry or success line";
    const gl_double::GlDouble gl(L"RU-Revizi-Devudu.dll");
    ASSERT_TRUE(gl.loaded());
    EXPECT_EQ("RU-Revizi-Devudu.dll", gl.Name());

    tb::LogClear();
    DestroyWithin(dev);
    EXPECT_EQ(Lines{tb::DestructorLine(dev, "PgaIpcDestruct")}, tb::LogMessages());
}

TEST(GlPipeConstruction, GlModeTwoLoadsTheOtherLibraryAndConnectsThroughIt) {
    UseFullDoubles();
    Construction built;
    built.SetMode(2);
    tb::Device& dev = built.Build();
    ASSERT_EQ(0, dev.constructStatus());
    const gl_double::GlDouble gl(L"libPipeRaster.dll");
    ASSERT_TRUE(gl.loaded());
    EXPECT_EQ("libPipeRaster.dll", gl.Name());
    gl.Reset();
    EXPECT_EQ(0, Ring(dev, 3, kConnect));
    EXPECT_EQ(
        (std::vector<Fn>{Fn::kServerUpdateStats, Fn::kSocketCreate, Fn::kRendererHandleConnection}),
        gl.CalledFns());
}

// The modes that build no library, or no device, and their lines.
struct ModeCase {
    const char* name;
    bool keyPresent;
    bool valuePresent;
    uint32_t value;
    int status;
    bool readLine;      // "PgaReadRegConfigDWORD(...) = %d" first
    const char* after;  // the line that follows, a format of the value or none
};

void PrintTo(const ModeCase& c, std::ostream* os) {
    *os << c.name;
}

class GlPipeMode : public ::testing::TestWithParam<ModeCase> {};

TEST_P(GlPipeMode, LogsAndAnswersAsTheModeSays) {
    const ModeCase& c = GetParam();
    UseFullDoubles();
    Construction built;
    if (c.valuePresent) {
        built.SetMode(c.value);
    } else if (c.keyPresent) {
        built.registry.SetDword(tb::Key::Config, L"GlPort", 1);  // the key exists, the value not
    }
    EXPECT_EQ(c.status, built.Build().constructStatus());

    Lines expected;
    if (!c.keyPresent) {
        expected.push_back(tb::Format("RegOpenKeyEx (%S) returned error %d",
                                      tb::KeyPath(tb::Key::Config).c_str(), 2));
    }
    if (c.readLine) {
        expected.push_back(ReadModeLine(static_cast<int>(c.value)));
    }
    if (c.after != nullptr) {
        expected.push_back(tb::Format(c.after, static_cast<int>(c.value)));
    }
    EXPECT_EQ(expected, tb::LogMessages());
}

INSTANTIATE_TEST_SUITE_P(
    Values, GlPipeMode,
    ::testing::Values(
        ModeCase{"KeyAbsent", false, false, 0, -1, false, kFailedToRead},
        ModeCase{"ValueAbsent", true, false, 0, -1, false, kFailedToRead},
        ModeCase{"Zero", true, true, 0, 0, true, "Got GlMode 0 (SoftGL). Nothing to do here\n"},
        ModeCase{"Three", true, true, 3, -1, true, "FATAL: Got invalid GlMode %d. Exiting...\n"},
        ModeCase{"AllOnes", true, true, 0xFFFFFFFF, -1, true, kFailedToRead}),
    [](const ::testing::TestParamInfo<ModeCase>& info) { return std::string(info.param.name); });

// In a process of its own, where no earlier device loaded one: GlMode 0 loads no library.
TEST(GlPipeConstruction, GlModeZeroLoadsNoLibrary) {
    TB_RUN_IN_CHILD(tb::VmName());
    UseFullDoubles();
    Construction built;
    built.SetMode(0);
    EXPECT_EQ(0, built.Build().constructStatus());
    EXPECT_EQ(nullptr, GetModuleHandleW(L"RU-Revizi-Devudu.dll"));
    EXPECT_EQ(nullptr, GetModuleHandleW(L"libPipeRaster.dll"));
}

// A value shorter than a word fills its low bytes; the others stay 0, whatever the value's type.
TEST(GlPipeConstruction, GlModeShorterThanAWordIsReadAsItsBytes) {
    UseFullDoubles();
    const struct {
        uint8_t byte;
        int status;
        const char* after;  // the line after the read line, or none
    } cases[] = {{1, 0, nullptr}, {0, 0, "Got GlMode 0 (SoftGL). Nothing to do here\n"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.byte);
        Construction built;
        built.registry.SetRaw(tb::Key::Config, kGlMode, REG_BINARY, &c.byte, 1);
        EXPECT_EQ(c.status, built.Build().constructStatus());
        Lines expected{ReadModeLine(c.byte)};
        if (c.after != nullptr) {
            expected.push_back(c.after);
        }
        EXPECT_EQ(expected, tb::LogMessages());
    }
}

TEST(GlPipeConstruction, GlModeLongerThanAWordIsAQueryError) {
    UseFullDoubles();
    Construction built;
    built.registry.SetQword(tb::Key::Config, kGlMode, 1);
    EXPECT_EQ(-1, built.Build().constructStatus());
    EXPECT_EQ((Lines{tb::Format("RegQueryValueEx for %s returned error %d", "GlMode", 234),
                     kFailedToRead}),
              tb::LogMessages());
}

// A VM name that makes the Config key's path longer than 254 characters: no key of another VM
// is read in its place.
TEST(GlPipeConstruction, KeyPathTooLongReadsNothing) {
    const std::wstring longName = L"Android_" + std::wstring(255 - 31 - 8, L'x');
    TB_RUN_IN_CHILD(longName);
    ASSERT_EQ(255u, tb::KeyPath(tb::Key::Config).size()) << "one character too many";
    UseFullDoubles();
    Construction built;
    EXPECT_EQ(-1, built.Build().constructStatus());
    EXPECT_EQ((Lines{tb::Format("%s: key path for VM %S does not fit", "PgaReadRegConfigDWORD",
                                longName.c_str()),
                     kFailedToRead}),
              tb::LogMessages());
}

// The Config key's path at the most that fits, 254 characters: it is read whole.
TEST(GlPipeConstruction, KeyPathOf254CharactersIsRead) {
    const std::wstring name = L"Android_" + std::wstring(254 - 31 - 8, L'y');
    TB_RUN_IN_CHILD(name);
    ASSERT_EQ(254u, tb::KeyPath(tb::Key::Config).size());
    UseFullDoubles();
    Construction built;
    built.SetMode(0);
    EXPECT_EQ(0, built.Build().constructStatus());
    EXPECT_EQ((Lines{ReadModeLine(0), "Got GlMode 0 (SoftGL). Nothing to do here\n"}),
              tb::LogMessages());
}

// Each variant of the double lacks one entry point; the line shows the five others and a null in
// the missing one's place.
struct MissingCase {
    const char* name;
    const wchar_t* folder;
    int missing;  // index in the line's order
};

void PrintTo(const MissingCase& c, std::ostream* os) {
    *os << c.name;
}

class GlPipeMissingEntryPoint : public ::testing::TestWithParam<MissingCase> {};

TEST_P(GlPipeMissingEntryPoint, FailsWithTheLongLineOfAllSixAddresses) {
    TB_RUN_IN_CHILD(tb::VmName());
    const MissingCase& c = GetParam();
    ASSERT_TRUE(tb::UseDllDirectory(c.folder));
    Construction built;
    built.SetMode(1);
    EXPECT_EQ(-1, built.Build().constructStatus());

    HMODULE module = GetModuleHandleW(L"RU-Revizi-Devudu.dll");
    ASSERT_NE(nullptr, module) << "the library stays loaded";
    const char* names[] = {"PgaSocketCreate",       "PgaRendererHandleConnection",
                           "PgaSocketDestroy",      "PgaSocketIpcDisconnect",
                           "PgaSocketIpcReadWrite", "PgaServerUpdateStats"};
    void* addresses[6];
    for (int i = 0; i < 6; ++i) {
        addresses[i] = reinterpret_cast<void*>(GetProcAddress(module, names[i]));
        EXPECT_EQ(i == c.missing, addresses[i] == nullptr) << names[i];
    }
    const Lines messages = tb::LogMessages();
    ASSERT_EQ(2u, messages.size());
    // The error code is the one left after the six look-ups: that of the missing entry point.
    EXPECT_EQ(
        tb::Format("Failed to find required functions in %S. Error = %d\nPgaSocketCreate = "
                   "%p\nPgaRendererHandleConnection = %p\nPgaSocketDestroy = "
                   "%p\nPgaSocketIpcDisconnect = %p\nPgaSocketIpcReadWrite = "
                   "%p\nPgaServerUpdateStats = %p\n",
                   L"RU-Revizi-Devudu.dll", static_cast<int>(ERROR_PROC_NOT_FOUND), addresses[0],
                   addresses[1], addresses[2], addresses[3], addresses[4], addresses[5]),
        messages[1]);
}

INSTANTIATE_TEST_SUITE_P(
    Variants, GlPipeMissingEntryPoint,
    ::testing::Values(MissingCase{"NoSocketCreate", L"gl\\no-socket-create", 0},
                      MissingCase{"NoHandleConnection", L"gl\\no-handle-connection", 1},
                      MissingCase{"NoSocketDestroy", L"gl\\no-socket-destroy", 2},
                      MissingCase{"NoDisconnect", L"gl\\no-disconnect", 3},
                      MissingCase{"NoReadWrite", L"gl\\no-read-write", 4},
                      MissingCase{"NoUpdateStats", L"gl\\no-update-stats", 5}),
    [](const ::testing::TestParamInfo<MissingCase>& info) { return std::string(info.param.name); });

// A library of the right name in the current directory (and on PATH) is not what the device
// loads: only the application directory, System32 and the host's added directories count.
TEST(GlPipeConstruction, LibraryPlantedInTheCurrentDirectoryIsNotLoaded) {
    TB_RUN_IN_CHILD(tb::VmName());
    const tb::PlantedDll planted(gl_double::kFull, L"RU-Revizi-Devudu.dll");
    ASSERT_TRUE(planted.planted());

    Construction built;
    built.SetMode(1);
    EXPECT_EQ(-1, built.Build().constructStatus());
    EXPECT_EQ(nullptr, GetModuleHandleW(L"RU-Revizi-Devudu.dll"));
    const Lines messages = tb::LogMessages();
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(tb::Format("Failed to load %s. Error = %d\n", "RU-Revizi-Devudu.dll",
                         static_cast<int>(ERROR_MOD_NOT_FOUND)),
              messages[1]);
}

TEST(GlPipeConstruction, MonitorRefusalsEndConstructionWithTheirLine) {
    UseFullDoubles();
    tb::ScopedVmRegistry registry;
    registry.SetDword(tb::Key::Config, kGlMode, 1);
    // Region 1 is filled as soon as its shared RAM is registered, before region 2's.
    const struct {
        tb::Op op;
        int nth;
        const char* line;
        bool region1Filled;
    } steps[] = {
        {tb::Op::PCIRegister, 1, "Cannot register PCI device: %d", false},
        {tb::Op::MMIO2Register, 1, "Cannot register PCI shared memory: %d", false},
        {tb::Op::MMIO2Register, 2, "Cannot register PCI shared memory: %d", true},
        {tb::Op::PCIIORegionRegister, 1, "Cannot register PCI MMIO region: %d", true},
        {tb::Op::PCIIORegionRegister, 2, "Cannot register PCI shared memory region: %d", true},
        {tb::Op::PCIIORegionRegister, 3, "Cannot register PCI shared memory region: %d", true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(testing::Message() << step.line << " at call " << step.nth);
        tb::Monitor monitor;
        monitor.Register();
        tb::LogClear();
        monitor.FailCall(step.op, step.nth, -77);
        const tb::Device& dev = monitor.Construct("orvpgaipc");
        EXPECT_EQ(-77, dev.constructStatus());
        EXPECT_EQ(Lines{tb::Format(step.line, -77)}, tb::LogMessages()) << "GlMode is not read";
        const uint8_t* region1 = dev.Shared(1);
        ASSERT_EQ(step.region1Filled, region1 != nullptr && region1[0] == 0xFF);
        if (step.region1Filled) {
            EXPECT_EQ(region1 + kRegionSize,
                      std::find_if(region1, region1 + kRegionSize,
                                   [](uint8_t byte) { return byte != 0xFF; }));
        }
    }
}

}  // namespace
