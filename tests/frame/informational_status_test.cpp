// A positive status from the monitor is success, from every helper the library's PCI devices
// call: each device, given one by each helper on every call, builds, maps and serves its window
// exactly as it does on plain zeros, and its map callbacks hand the status back unchanged.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/pci_frame.h"
#include "testbench/dll_directory.h"
#include "testbench/monitor.h"
#include "testbench/registry.h"
#include "testbench/release_log.h"

namespace {

// Which map callbacks call the helper and so hand its status back: none (construction), the
// register window's (region 0) or the shared RAM's (the others).
enum class Mapping { kNone, kWindow, kShared };

struct HelperCase {
    tb::Op op;
    const char* name;
    Mapping mapping;
};

const HelperCase kHelpers[] = {
    {tb::Op::PCIRegister, "PCIRegister", Mapping::kNone},
    {tb::Op::MMIO2Register, "MMIO2Register", Mapping::kNone},
    {tb::Op::PCIIORegionRegister, "PCIIORegionRegister", Mapping::kNone},
    {tb::Op::MMIORegister, "MMIORegister", Mapping::kWindow},
    {tb::Op::MMIOExMap, "MMIOExMap", Mapping::kShared},
};

const char* const kPciDevices[] = {"orvinput", "orvvideo",  "orvpgaipc",
                                   "orvaudio", "orvcamera", "orvsensor"};

// Every region placed one by one, with each map callback's status.
std::vector<int> PlaceEach(tb::Device& dev, std::vector<RTGCPHYS>* addresses) {
    std::vector<int> statuses;
    for (unsigned i = 0; i < 6; ++i) {
        if (dev.region(i).declared) {
            const RTGCPHYS at = 0x90000000ull + 0x4000000ull * i;
            statuses.push_back(dev.Place(i, at));
            addresses->push_back(at);
        }
    }
    return statuses;
}

// The GL pipe and audio devices load their back ends at construction: the full doubles, with
// GlMode 1.
class InformationalStatus : public ::testing::TestWithParam<const char*> {
  protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(tb::UseDllDirectory(L"gl\\full"));
        ASSERT_TRUE(tb::UseDllDirectory(L"audio\\full"));
    }
    void SetUp() override { registry.SetDword(tb::Key::Config, L"GlMode", 1); }
    tb::ScopedVmRegistry registry;
};

TEST_P(InformationalStatus, EveryHelpersPositiveStatusIsSuccess) {
    const std::string device = GetParam();
    // The calls a construction and placement make when every helper answers 0.
    std::vector<tb::Op> plain;
    {
        tb::Monitor monitor;
        tb::Device& dev = monitor.Construct(device);
        ASSERT_EQ(0, dev.constructStatus());
        std::vector<RTGCPHYS> addresses;
        PlaceEach(dev, &addresses);
        plain = dev.calls().order;
    }
    for (const HelperCase& helper : kHelpers) {
        SCOPED_TRACE(helper.name);
        tb::Monitor monitor;
        for (int nth = 1; nth <= 8; ++nth) {
            monitor.FailCall(helper.op, nth, nth);  // VINF-style statuses 1 to 8
        }
        tb::LogClear();
        tb::Device& dev = monitor.Construct(device);
        EXPECT_GE(dev.constructStatus(), 0);
        ASSERT_TRUE(dev.constructed());
        std::vector<RTGCPHYS> addresses;
        const std::vector<int> statuses = PlaceEach(dev, &addresses);
        EXPECT_EQ(plain, dev.calls().order) << "the same calls as on zeros, none left out";
        for (const std::string& line : tb::LogMessages()) {
            EXPECT_EQ(std::string::npos, line.find("Cannot register")) << line;
        }
        ASSERT_FALSE(statuses.empty());
        for (size_t i = 0; i < statuses.size(); ++i) {
            const bool handsItBack = (helper.mapping == Mapping::kWindow && i == 0) ||
                                     (helper.mapping == Mapping::kShared && i != 0);
            if (handsItBack) {
                EXPECT_GT(statuses[i], 0) << "region " << i << ": the status handed back";
            } else {
                EXPECT_EQ(0, statuses[i]) << "region " << i;
            }
        }
        // The window's base follows the placement whatever positive status its registration
        // answered.
        EXPECT_EQ(addresses[0], dev.State<PciDeviceHeader>()->mmioBase);
    }
}

INSTANTIATE_TEST_SUITE_P(PciDevices, InformationalStatus, ::testing::ValuesIn(kPciDevices),
                         [](const ::testing::TestParamInfo<const char*>& info) {
                             return std::string(info.param);
                         });

}  // namespace
