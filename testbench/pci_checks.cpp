#include "testbench/pci_checks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/pci_frame.h"
#include "testbench/release_log.h"

namespace tb {

void ExpectPciIdentity(const Device& dev, uint16_t vendorId, uint16_t deviceId, uint16_t command,
                       uint8_t interruptPin) {
    struct Field {
        unsigned offset, width;
        uint32_t value;
    };
    const Field fields[] = {{0x00, 2, vendorId}, {0x02, 2, deviceId}, {0x04, 2, command},
                            {0x06, 2, 0x0080},   {0x3c, 1, 0xff},     {0x3d, 1, interruptPin}};
    for (const Field& f : fields) {
        EXPECT_EQ(f.value, f.width == 1 ? dev.Config8(f.offset) : dev.Config16(f.offset))
            << "configuration offset " << f.offset;
    }
}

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
        if (i > 0) {
            EXPECT_EQ(size, region.ramSize);
            EXPECT_EQ(description, region.ramDescription);
            EXPECT_EQ(region.address, region.exMappedAt);
        }
        ++i;
    }
    EXPECT_FALSE(dev.region(i).declared) << "region " << i;
}

void ExpectPciWindow(const Device& dev, const char* description) {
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
    LogClear();
    monitor.FailCall(step.op, step.nth, step.status);
    return monitor.Construct(name);
}

void ExpectRefused(Device& dev, const RefusedAccess& access) {
    SCOPED_TRACE(access.line != nullptr ? access.line : "silent refusal");
    LogClear();
    uint8_t buffer[12];
    std::memset(buffer, 0xA5, sizeof(buffer));
    if (access.write) {
        EXPECT_EQ(-2, dev.Write(access.offset, buffer, access.cb));
    } else {
        EXPECT_EQ(-2, dev.Read(access.offset, buffer, access.cb));
        for (unsigned i = 0; i < sizeof(buffer); ++i) {
            EXPECT_EQ(i < access.cb ? 0x00 : 0xA5, buffer[i]) << "byte " << i;
        }
    }
    const std::vector<std::string> expected =
        access.line != nullptr ? std::vector<std::string>{access.line} : std::vector<std::string>{};
    EXPECT_EQ(expected, LogMessages());
}

}  // namespace tb
