// The PCI device frame, driven through a small device of the test's own that is built on it
// and constructed by the test monitor like any of the library's devices.
#include "core/pci_frame.h"

#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "testbench/monitor.h"
#include "testbench/pci_checks.h"
#include "testbench/release_log.h"

// Found by argument-dependent lookup, so beside the enumeration's own namespace.
static const char* LogName(PciConstructLog log) {
    switch (log) {
        case PciConstructLog::kPlain:
            return "Plain";
        case PciConstructLog::kAudio:
            return "Audio";
        case PciConstructLog::kSilent:
            return "Silent";
    }
    return "Unknown";
}
static void PrintTo(PciConstructLog log, std::ostream* os) {
    *os << LogName(log);
}

namespace {

// A device with a read-write register at 0x00, a read-only one at 0x04, a write-only one at
// 0x08 and two shared regions.
struct ProbeState {
    PciDeviceHeader header;
    uint32_t value;
    uint32_t writes;
    void* ram1;
    void* ram2;
    uint32_t ramReadyOrder;  // the regions the hook was called for, one decimal digit each
};

uint32_t ReadValue(ProbeState& s) {
    return s.value;
}
void WriteValue(ProbeState& s, uint32_t v) {
    s.value = v;
    ++s.writes;
}
uint32_t ReadConstant(ProbeState&) {
    return 0x1234ABCD;
}
void WriteOnly(ProbeState& s, uint32_t) {
    ++s.writes;
}

const PciRegister<ProbeState> kRegisters[] = {
    {0x00, ReadValue, WriteValue},
    {0x04, ReadConstant, nullptr},
    {0x08, nullptr, WriteOnly},
};

PciWindow<ProbeState> g_window = {kRegisters, 3, PciLogRefusal, nullptr, nullptr};

// A register whose work can fail: values other than 0 are turned down with a status of its own.
int WriteChecked(ProbeState& s, uint32_t v) {
    ++s.writes;
    return v == 0 ? VINF_SUCCESS : -77;
}
const PciRegister<ProbeState> kCheckedRegisters[] = {
    {0x00, ReadValue, nullptr, WriteChecked},
};

int __cdecl ProbeRead(PPDMDEVINS pDevIns, void*, RTGCPHYS address, void* pv, unsigned cb) {
    return PciWindowRead(g_window, pDevIns, address, pv, cb);
}
int __cdecl ProbeWrite(PPDMDEVINS pDevIns, void*, RTGCPHYS address, const void* pv, unsigned cb) {
    return PciWindowWrite(g_window, pDevIns, address, pv, cb);
}
int __cdecl ProbeMapWindow(PPDMDEVINS pDevIns, PPDMPCIDEV, uint32_t, RTGCPHYS address,
                           RTGCPHYS size, PCIADDRESSSPACE) {
    return PciMapWindow<ProbeState>(pDevIns, address, size, ProbeWrite, ProbeRead, "probe");
}
int __cdecl ProbeMapShared(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t region,
                           RTGCPHYS address, RTGCPHYS, PCIADDRESSSPACE) {
    return PciMapShared(pDevIns, pPciDev, region, address);
}
void ProbeRamReady(PPDMDEVINS pDevIns, uint32_t region) {
    ProbeState* s = PDMINS_2_DATA<ProbeState>(pDevIns);
    // A region's RAM is usable as soon as it is registered, before the next region's is.
    const bool ownOnly =
        region == 1 ? s->ram1 != nullptr && s->ram2 == nullptr : s->ram2 != nullptr;
    if (ownOnly) {
        s->ramReadyOrder = s->ramReadyOrder * 10 + region;
    }
    if (region == 1) {
        std::memset(s->ram1, 0x5A, 16);
    }
}

constexpr auto kProbeDesc = PciDesc<ProbeState>("probe")
                                .Vendor(0x7E51)
                                .Device(0x1ABC)
                                .Command(pci_config::kCommandMemoryAndBusMaster)
                                .Pin(pci_config::kPinIntA)
                                .Shared(0x1000, &ProbeState::ram1)
                                .Shared(0x3000, &ProbeState::ram2)
                                .Window(ProbeMapWindow)
                                .SharedMap(ProbeMapShared)
                                .Log(PciConstructLog::kPlain)
                                .OnSharedRamReady(ProbeRamReady);
PciDesc<ProbeState> g_desc = kProbeDesc;

int __cdecl ProbeConstruct(PPDMDEVINS pDevIns, int, PCFGMNODE) {
    return PciConstruct<ProbeState>(pDevIns, g_desc);
}

PDMDEVREG MakeProbeRecord() {
    PDMDEVREG reg{};
    reg.u32Version = PDM_DEVREG_VERSION;
    std::strcpy(reg.szName, "probe");
    reg.pszDescription = "probe";
    reg.cMaxInstances = 1;
    reg.cbInstance = sizeof(ProbeState);
    reg.pfnConstruct = ProbeConstruct;
    reg.u32VersionEnd = PDM_DEVREG_VERSION;
    return reg;
}
const PDMDEVREG kProbeRecord = MakeProbeRecord();

class Frame : public ::testing::Test {
  protected:
    void SetUp() override {
        g_desc = kProbeDesc;
        g_window = {kRegisters, 3, PciLogRefusal, nullptr, nullptr};
        tb::LogClear();
    }
    tb::Device& Build() { return monitor.ConstructRecord(&kProbeRecord); }
    tb::Device& BuildAndPlace() {
        tb::Device& dev = Build();
        EXPECT_EQ(0, dev.constructStatus());
        EXPECT_EQ(0, dev.PlaceAll());
        tb::LogClear();
        return dev;
    }
    tb::Monitor monitor;
};

TEST_F(Frame, WritesTheStandardConfigurationHeader) {
    tb::Device& dev = Build();
    ASSERT_EQ(0, dev.constructStatus());
    tb::ExpectPciIdentity(dev, 0x7E51, 0x1ABC, 0x0006, 1);
    // Everything else of the header stays zero: revision, class, header type, BARs, subsystem.
    for (unsigned offset = 0x08; offset < 0x3c; ++offset) {
        EXPECT_EQ(0, dev.Config8(offset)) << "offset " << offset;
    }
    EXPECT_EQ(0, dev.Config16(0x3e));
    EXPECT_EQ(dev.ins(), dev.State<ProbeState>()->header.devIns);
    EXPECT_EQ(0u, dev.State<ProbeState>()->header.mmioBase);
}

TEST_F(Frame, NoInterruptPinAndNoCommandAreWrittenAsGiven) {
    g_desc = kProbeDesc.Command(0).Pin(pci_config::kPinNone);
    tb::Device& dev = Build();
    EXPECT_EQ(0, dev.Config16(0x04));
    EXPECT_EQ(0, dev.Config8(0x3d));
}

TEST_F(Frame, RegistersFunctionRegionsAndWindowInOrder) {
    tb::Device& dev = Build();
    ASSERT_EQ(0, dev.constructStatus());
    ProbeState* s = dev.State<ProbeState>();
    EXPECT_EQ(12u, s->ramReadyOrder) << "after region 1's RAM, then after region 2's";
    EXPECT_EQ(dev.Shared(1), s->ram1);
    EXPECT_EQ(dev.Shared(2), s->ram2);
    EXPECT_EQ(0x5A, dev.Shared(1)[15]);
    EXPECT_EQ("probe", dev.region(1).ramDescription);
    EXPECT_EQ(0x3000u, dev.region(2).ramSize);
    EXPECT_EQ(0x40u, dev.region(0).size);
    EXPECT_EQ(0x1000u, dev.region(1).size);
    EXPECT_EQ(0x3000u, dev.region(2).size);
    for (unsigned i = 0; i < 3; ++i) {
        EXPECT_EQ(PCI_ADDRESS_SPACE_MEM, dev.region(i).type);
    }
    EXPECT_TRUE(tb::LogMessages().empty());
}

struct StepFailure {
    tb::Op op;
    int nth;
    const char* what;    // the failing step's words
    int declaredAfter;   // region declarations the monitor saw
    int sharedRamAfter;  // shared RAM registrations the monitor saw
    const char* name;
};

void PrintTo(const StepFailure& step, std::ostream* os) {
    *os << step.name;
}

class FrameConstructionFails
    : public ::testing::TestWithParam<std::tuple<StepFailure, PciConstructLog>> {
  protected:
    void SetUp() override {
        g_desc = kProbeDesc;
        tb::LogClear();
    }
    tb::Monitor monitor;
};

TEST_P(FrameConstructionFails, LogsTheStepAndReturnsTheStatusUnchanged) {
    const StepFailure& step = std::get<0>(GetParam());
    const PciConstructLog log = std::get<1>(GetParam());
    g_desc = kProbeDesc.Log(log);
    monitor.FailCall(step.op, step.nth, -77);
    tb::Device& dev = monitor.ConstructRecord(&kProbeRecord);
    EXPECT_EQ(-77, dev.constructStatus());
    // Nothing is registered after the failing step.
    EXPECT_EQ(step.declaredAfter, monitor.CallCount(tb::Op::PCIIORegionRegister));
    EXPECT_EQ(step.sharedRamAfter, monitor.CallCount(tb::Op::MMIO2Register));
    std::vector<std::string> expected;
    const std::string line = std::string("Cannot register PCI ") + step.what + ": -77";
    switch (log) {
        case PciConstructLog::kPlain:
            expected = {line};
            break;
        case PciConstructLog::kAudio:
            expected = {"audio: " + line};
            break;
        case PciConstructLog::kSilent:
            break;
    }
    EXPECT_EQ(expected, tb::LogMessages());
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, FrameConstructionFails,
    ::testing::Combine(
        ::testing::Values(
            StepFailure{tb::Op::PCIRegister, 1, "device", 0, 0, "PciDevice"},
            StepFailure{tb::Op::MMIO2Register, 1, "shared memory", 0, 1, "SharedRam1"},
            StepFailure{tb::Op::MMIO2Register, 2, "shared memory", 0, 2, "SharedRam2"},
            StepFailure{tb::Op::PCIIORegionRegister, 1, "MMIO region", 1, 2, "Window"},
            StepFailure{tb::Op::PCIIORegionRegister, 2, "shared memory region", 2, 2,
                        "SharedRegion1"},
            StepFailure{tb::Op::PCIIORegionRegister, 3, "shared memory region", 3, 2,
                        "SharedRegion2"}),
        ::testing::Values(PciConstructLog::kPlain, PciConstructLog::kAudio,
                          PciConstructLog::kSilent)),
    [](const ::testing::TestParamInfo<std::tuple<StepFailure, PciConstructLog>>& info) {
        return std::string(std::get<0>(info.param).name) + LogName(std::get<1>(info.param));
    });

TEST_F(Frame, PositiveMonitorStatusesCountAsSuccess) {
    monitor.FailCall(tb::Op::PCIRegister, 1, 3);
    monitor.FailCall(tb::Op::MMIO2Register, 2, 1);
    monitor.FailCall(tb::Op::PCIIORegionRegister, 3, 2);
    tb::Device& dev = Build();
    EXPECT_EQ(0, dev.constructStatus());
    EXPECT_NE(nullptr, dev.State<ProbeState>()->ram2);
    EXPECT_EQ(0, dev.PlaceAll());
}

TEST_F(Frame, WindowMapFollowsTheLatestSuccessfulPlacement) {
    tb::Device& dev = Build();
    ASSERT_EQ(0, dev.constructStatus());
    ProbeState* s = dev.State<ProbeState>();

    monitor.FailCall(tb::Op::MMIORegister, 1, -55);
    EXPECT_EQ(-55, dev.Place(0, 0xE0000000));
    EXPECT_EQ(0u, s->header.mmioBase) << "a refused registration leaves the base alone";

    ASSERT_EQ(0, dev.Place(0, 0xE0000000));
    EXPECT_EQ(0xE0000000u, s->header.mmioBase);
    ASSERT_EQ(1u, dev.mmioRegistrations().size());
    const auto& reg = dev.mmioRegistrations()[0];
    EXPECT_EQ(0x40u, reg.size);
    EXPECT_EQ(0x51u, reg.flags);
    EXPECT_EQ("probe", reg.description);
    EXPECT_EQ(static_cast<void*>(s), reg.pvUser);

    ASSERT_EQ(0, dev.Place(0, 0xF0001000));
    EXPECT_EQ(0xF0001000u, s->header.mmioBase);

    // Accesses are decoded against the new base.
    s->value = 0x600DF00D;
    uint32_t v = 0;
    EXPECT_EQ(0, monitor.MmioRead(0xF0001000, &v, 4));
    EXPECT_EQ(0x600DF00Du, v);
    EXPECT_EQ(0, monitor.MmioRead(0xF0001004, &v, 4));
    EXPECT_EQ(0x1234ABCDu, v);
    EXPECT_EQ(tb::kErrNoRange, monitor.MmioRead(0xE0000000, &v, 4)) << "old range is gone";

    monitor.FailCall(tb::Op::MMIORegister, 4, -56);
    EXPECT_EQ(-56, dev.Place(0, 0xD0000000));
    EXPECT_EQ(0xF0001000u, s->header.mmioBase);
}

TEST_F(Frame, SharedMapShowsTheRegionWhereTheMonitorPlacesIt) {
    tb::Device& dev = Build();
    ASSERT_EQ(0, dev.Place(2, 0xC0000000));
    EXPECT_EQ(0xC0000000u, dev.region(2).exMappedAt);
    monitor.FailCall(tb::Op::MMIOExMap, 2, -60);
    EXPECT_EQ(-60, dev.Place(1, 0xC8000000));
    EXPECT_EQ(0u, dev.region(1).exMappedAt);
}

TEST_F(Frame, ServedAccessesReadAndWriteTheRegisters) {
    tb::Device& dev = BuildAndPlace();
    EXPECT_EQ(0, dev.Write32(0x00, 0xCAFEBABE));
    EXPECT_EQ(0xCAFEBABEu, dev.Read32(0x00));
    EXPECT_EQ(0x1234ABCDu, dev.Read32(0x04));
    EXPECT_EQ(0, dev.Write32(0x08, 7));
    EXPECT_EQ(2u, dev.State<ProbeState>()->writes);
    EXPECT_TRUE(tb::LogMessages().empty());
}

struct Refused {
    bool write;
    uint64_t offset;  // from the window base; may reach past 32 bits or below the base
    unsigned cb;
    const char* message;
};

// "Read4BytesAt0x3c", "Write4BytesAt0x100000000", "Read4BytesAtMinus0x4".
std::string RefusedName(const Refused& r) {
    const bool below = r.offset >= 0x8000000000000000ull;
    const uint64_t distance = below ? 0 - r.offset : r.offset;
    return tb::Format("%s%uBytesAt%s0x%llx", r.write ? "Write" : "Read", r.cb, below ? "Minus" : "",
                      static_cast<unsigned long long>(distance));
}

void PrintTo(const Refused& r, std::ostream* os) {
    *os << RefusedName(r);
}

class FrameRefuses : public Frame, public ::testing::WithParamInterface<Refused> {};

TEST_P(FrameRefuses, WithMinusTwoZerosAndOneLine) {
    const Refused& r = GetParam();
    tb::Device& dev = BuildAndPlace();
    ProbeState* s = dev.State<ProbeState>();
    s->value = 0x11111111;
    const RTGCPHYS address = s->header.mmioBase + r.offset;
    uint8_t buffer[8];
    std::memset(buffer, 0xCC, sizeof(buffer));
    if (r.write) {
        EXPECT_EQ(-2, dev.RawWrite(address, buffer, r.cb));
        EXPECT_EQ(0x11111111u, s->value);
        EXPECT_EQ(0u, s->writes);
    } else {
        EXPECT_EQ(-2, dev.RawRead(address, buffer, r.cb));
        for (unsigned i = 0; i < sizeof(buffer); ++i) {
            EXPECT_EQ(i < r.cb ? 0x00 : 0xCC, buffer[i]) << "byte " << i;
        }
    }
    EXPECT_EQ(std::vector<std::string>{r.message}, tb::LogMessages());
}

INSTANTIATE_TEST_SUITE_P(
    Cases, FrameRefuses,
    ::testing::Values(Refused{false, 0x00, 2, "Cannot read 2 bytes at IOMEM offset 0"},
                      Refused{false, 0x00, 8, "Cannot read 8 bytes at IOMEM offset 0"},
                      Refused{false, 0x05, 1, "Cannot read 1 bytes at IOMEM offset 5"},
                      Refused{false, 0x02, 4, "Cannot read IOMEM offset 2"},
                      Refused{false, 0x08, 4, "Cannot read IOMEM offset 8"},  // write-only register
                      Refused{false, 0x3c, 4, "Cannot read IOMEM offset 60"},
                      Refused{false, 0x100000000ull, 4, "Cannot read IOMEM offset 0"},
                      Refused{false, 0x100000004ull, 4, "Cannot read IOMEM offset 4"},
                      Refused{false, 0ull - 4, 4, "Cannot read IOMEM offset -4"},
                      Refused{true, 0x00, 2, "Cannot write 2 bytes at IOMEM offset 0"},
                      Refused{true, 0x04, 4, "Cannot write IOMEM offset 4"},  // read-only register
                      Refused{true, 0x3c, 4, "Cannot write IOMEM offset 60"},
                      Refused{true, 0x100000000ull, 4, "Cannot write IOMEM offset 0"},
                      Refused{true, 0x80000000ull, 4, "Cannot write IOMEM offset -2147483648"}),
    [](const ::testing::TestParamInfo<Refused>& info) { return RefusedName(info.param); });

TEST_F(Frame, SilentWindowsRefuseWithoutALine) {
    tb::Device& dev = BuildAndPlace();
    g_window.logRefusal = nullptr;
    uint32_t v = 0xFFFFFFFF;
    EXPECT_EQ(-2, dev.Read(0x02, &v, 4));
    EXPECT_EQ(0u, v);
    EXPECT_EQ(-2, dev.Write(0x00, &v, 2));
    EXPECT_TRUE(tb::LogMessages().empty());
}

TEST_F(Frame, UnlistedOffsetsCanBeAnsweredByTheDevice) {
    tb::Device& dev = BuildAndPlace();
    g_window.readUnlisted = [](ProbeState&, uint64_t offset, uint32_t* v) {
        *v = static_cast<uint32_t>(offset) * 2;
        return true;
    };
    g_window.writeUnlisted = [](ProbeState& s, uint64_t, uint32_t) {
        ++s.writes;
        return true;
    };
    EXPECT_EQ(0x20u, dev.Read32(0x10));
    EXPECT_EQ(0, dev.Write32(0x2c, 1));
    EXPECT_EQ(1u, dev.State<ProbeState>()->writes);
    // The size rule still comes first.
    uint32_t v = 0;
    EXPECT_EQ(-2, dev.Read(0x10, &v, 2));
    EXPECT_TRUE(tb::LogHas("Cannot read 2 bytes at IOMEM offset 16"));
}

TEST_F(Frame, WriteThatCanFailAnswersItsOwnStatus) {
    tb::Device& dev = BuildAndPlace();
    g_window.registers = kCheckedRegisters;
    g_window.count = 1;
    EXPECT_EQ(0, dev.Write32(0x00, 0));
    EXPECT_EQ(-77, dev.Write32(0x00, 5));
    EXPECT_EQ(2u, dev.State<ProbeState>()->writes);
    EXPECT_TRUE(tb::LogMessages().empty()) << "a register that turns a value down refuses nothing";
    const uint16_t half = 0;
    EXPECT_EQ(-2, dev.Write(0x00, &half, 2));
    EXPECT_EQ(2u, dev.State<ProbeState>()->writes) << "the size rule comes first";
}

TEST_F(Frame, CallsTheMonitorWithTheFixedArguments) {
    tb::Device& dev = BuildAndPlace();
    ASSERT_EQ(0, dev.Place(0, 0xE0000000));
    ASSERT_EQ(0, dev.Place(2, 0xC0000000));
    PciSetIrq(dev.State<ProbeState>()->header, 1);
    PciSetIrq(dev.State<ProbeState>()->header, 0);
    tb::ExpectPciHelperCalls(dev, "probe", {0x1000, 0x3000});
}

TEST_F(Frame, InterruptLineIsSetThroughTheOwner) {
    tb::Device& dev = BuildAndPlace();
    const PciDeviceHeader& header = dev.State<ProbeState>()->header;
    PciSetIrq(header, 1);
    EXPECT_EQ(1, dev.irqLevel());
    PciSetIrq(header, 0);
    EXPECT_EQ((std::vector<int>{1, 0}), dev.irqHistory());
}

// The observer sees the device as it is when each set call is made, and its snapshots follow the
// levels one for one.
TEST_F(Frame, IrqObserverSnapshotsWhatTheGuestSeesAtEachSetCall) {
    tb::Device& dev = BuildAndPlace();
    const PciDeviceHeader& header = dev.State<ProbeState>()->header;
    uint32_t word = 7;
    dev.ObserveIrq([&](int level) { return std::vector<uint32_t>{word, uint32_t(level)}; });
    PciSetIrq(header, 1);
    word = 9;
    PciSetIrq(header, 0);
    dev.ObserveIrq(nullptr);
    PciSetIrq(header, 1);
    const std::vector<tb::Device::IrqSnapshot> seen = dev.irqSnapshots();
    ASSERT_EQ(2u, seen.size());
    EXPECT_EQ(1, seen[0].level);
    EXPECT_EQ((std::vector<uint32_t>{7, 1}), seen[0].seen);
    EXPECT_EQ(0, seen[1].level);
    EXPECT_EQ((std::vector<uint32_t>{9, 0}), seen[1].seen);
    EXPECT_EQ((std::vector<int>{1, 0, 1}), dev.irqHistory());
}

// The benchmarks' recorder: every set call from any number of threads is counted, more threads
// than it has counters of their own included, and the latest level answers; nothing else is kept.
TEST_F(Frame, CountOnlyRecorderCountsEverySetCallFromEveryThread) {
    monitor.SetIrqRecording(tb::IrqRecording::kCountOnly);
    tb::Device& dev = BuildAndPlace();
    const PciDeviceHeader& header = dev.State<ProbeState>()->header;
    constexpr int kThreads = 24;
    constexpr int kCallsEach = 5000;
    std::vector<std::thread> setters;
    for (int t = 0; t < kThreads; ++t) {
        setters.emplace_back([&header] {
            for (int i = 0; i < kCallsEach; ++i) {
                PciSetIrq(header, i & 1);
            }
        });
    }
    for (std::thread& setter : setters) {
        setter.join();
    }
    EXPECT_EQ(size_t{kThreads} * kCallsEach, dev.irqSetCount());
    EXPECT_EQ(1, dev.irqLevel());
    PciSetIrq(header, 0);
    EXPECT_TRUE(dev.WaitIrqLevel(0, 1000));
    EXPECT_TRUE(dev.WaitIrqSetCount(size_t{kThreads} * kCallsEach + 1, 1000));
    EXPECT_FALSE(dev.WaitIrqSetCount(size_t{kThreads} * kCallsEach + 2, 20));
    EXPECT_TRUE(dev.irqHistory().empty());
    EXPECT_EQ(0, monitor.CallCount(tb::Op::PCISetIrq)) << "no injection is looked up";
}

}  // namespace
