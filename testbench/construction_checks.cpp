/*
 * Compares what a device's construction left behind with the values expected, letting the test go
 * on after a mismatch. ConstructFailing judges nothing itself: it prepares one failure and hands
 * the device back for the test to examine.
 */
#include "testbench/construction_checks.h"

#include <gtest/gtest.h>

#include <string>

#include "core/pci_frame.h"
#include "testbench/release_log.h"

namespace tb {

void ExpectPciRegions(const Device& dev, const char* description,
                      std::initializer_list<RTGCPHYS> sizes) {
    unsigned i = 0;
    for (RTGCPHYS size : sizes) {
        SCOPED_TRACE("region " + std::to_string(i));
        const Device::Region& region = dev.region(i);
        EXPECT_TRUE(region.declared);
        EXPECT_EQ(size, region.size);
        EXPECT_EQ(PCI_ADDRESS_SPACE_MEM, region.type);
        EXPECT_NE(0u, region.address);
        // Region 0 is the register window, which ExpectPciWindow covers; shared RAM starts at
        // region 1.
        if (i > 0) {
            EXPECT_EQ(size, region.ramSize);
            EXPECT_EQ(description, region.ramDescription);
            EXPECT_EQ(region.address, region.exMappedAt);
        }
        ++i;
    }
    // Here i equals the number of sizes: given two, regions 0 and 1 were compared and region 2
    // must be undeclared.
    EXPECT_FALSE(dev.region(i).declared) << "region " << i;
}

void ExpectPciWindow(const Device& dev, const char* description) {
    // Fatal, unlike the other checks, because the next line reads element 0; it leaves only this
    // function, and the caller continues.
    ASSERT_EQ(1u, dev.mmioRegistrations().size());
    const Device::MmioRegistration& mmio = dev.mmioRegistrations()[0];
    EXPECT_EQ(dev.region(0).address, mmio.start);
    EXPECT_EQ(0x40u, mmio.size);
    EXPECT_EQ(0x51u, mmio.flags);
    EXPECT_EQ(description, mmio.description);
    EXPECT_EQ(static_cast<void*>(dev.ins()->achInstanceData), mmio.pvUser);
    const PciDeviceHeader& header = *dev.State<PciDeviceHeader>();
    EXPECT_EQ(dev.ins(), header.devIns);
    EXPECT_EQ(dev.region(0).address, header.mmioBase);
}

void PrintTo(const FailedStep& step, std::ostream* os) {
    if (step.name != nullptr) {
        *os << step.name;
    } else {
        *os << "call " << step.nth << " of operation " << static_cast<int>(step.op) << " answers "
            << step.status;
    }
}

Device& ConstructFailing(Monitor& monitor, const char* name, const FailedStep& step) {
    monitor.Register();
    // Cleared after Register, so that lines logged while registering are not taken for the
    // construction's.
    LogClear();
    monitor.FailCall(step.op, step.nth, step.status);
    return monitor.Construct(name);
}

}  // namespace tb
