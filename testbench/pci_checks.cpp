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

namespace {

using Text = std::optional<std::string>;

// The construction steps in the order the frame makes them.
std::vector<Op> ConstructionOrder(size_t sharedRegions) {
    std::vector<Op> order{Op::PCIRegister};
    order.insert(order.end(), sharedRegions, Op::MMIO2Register);
    order.insert(order.end(), sharedRegions + 1, Op::PCIIORegionRegister);
    return order;
}

void ExpectConstruction(const Device& dev, const HelperCalls& calls, const std::string& name,
                        const std::vector<uint32_t>& sizes) {
    uint8_t* data = dev.ins()->achInstanceData;
    PPDMPCIDEV header = &reinterpret_cast<PciDeviceHeader*>(data)->pciDev;

    std::vector<Op> construction;
    for (Op op : calls.order) {
        if (op == Op::PCIRegister || op == Op::MMIO2Register || op == Op::PCIIORegionRegister) {
            construction.push_back(op);
        }
    }
    EXPECT_EQ(ConstructionOrder(sizes.size()), construction) << "construction steps in order";

    ASSERT_EQ(1u, calls.pciRegister.size());
    const PCIRegisterCall& pci = calls.pciRegister[0];
    EXPECT_EQ(header, pci.pciDev) << "pfnPCIRegister: the header's PCI device structure";
    EXPECT_EQ(0xffffffffu, pci.configIndex) << "pfnPCIRegister: configuration index";
    EXPECT_EQ(0u, pci.flags) << "pfnPCIRegister: flags";
    EXPECT_EQ(0xfe, pci.deviceNumber) << "pfnPCIRegister: device number";
    EXPECT_EQ(0xff, pci.functionNumber) << "pfnPCIRegister: function number";
    EXPECT_EQ(Text(), pci.name) << "pfnPCIRegister: no name";

    ASSERT_EQ(sizes.size(), calls.mmio2Register.size());
    for (size_t i = 0; i < sizes.size(); ++i) {
        const MMIO2RegisterCall& ram = calls.mmio2Register[i];
        SCOPED_TRACE("pfnMMIO2Register for region " + std::to_string(i + 1));
        EXPECT_EQ(header, ram.pciDev);
        EXPECT_EQ(i + 1, ram.region);
        EXPECT_EQ(sizes[i], ram.size);
        EXPECT_EQ(0u, ram.flags);
        EXPECT_EQ(Text(name), ram.description);
        // The out-pointer is a field of the device's own part of the instance data.
        const uint8_t* field = reinterpret_cast<const uint8_t*>(ram.ppv);
        const bool inState = field >= data + sizeof(PciDeviceHeader) &&
                             field + sizeof(void*) <= data + dev.record()->cbInstance;
        ASSERT_TRUE(inState) << "the address field lies outside the device state";
        EXPECT_EQ(static_cast<void*>(dev.Shared(ram.region)), *ram.ppv);
    }

    ASSERT_EQ(sizes.size() + 1, calls.pciIORegionRegister.size());
    for (size_t i = 0; i <= sizes.size(); ++i) {
        const PCIIORegionRegisterCall& region = calls.pciIORegionRegister[i];
        SCOPED_TRACE("pfnPCIIORegionRegister for region " + std::to_string(i));
        EXPECT_EQ(nullptr, region.pciDev) << "no PCI device: the device's own function";
        EXPECT_EQ(i, region.region);
        EXPECT_EQ(i == 0 ? kPciWindowSize : sizes[i - 1], region.size);
        EXPECT_EQ(PCI_ADDRESS_SPACE_MEM, region.type);
        EXPECT_NE(nullptr, region.map);
        if (i > 0) {
            EXPECT_NE(calls.pciIORegionRegister[0].map, region.map)
                << "shared RAM has a map callback of its own";
            EXPECT_EQ(calls.pciIORegionRegister[1].map, region.map)
                << "one callback serves every shared region";
        }
    }
}

void ExpectPlacements(const Device& dev, const HelperCalls& calls, const std::string& name) {
    PPDMPCIDEV header = &reinterpret_cast<PciDeviceHeader*>(dev.ins()->achInstanceData)->pciDev;
    std::vector<int> windowCalls(calls.placements.size(), 0);
    std::vector<int> sharedCalls(calls.placements.size(), 0);

    for (size_t i = 0; i < calls.mmioRegister.size(); ++i) {
        const MMIORegisterCall& mmio = calls.mmioRegister[i];
        const int during = calls.mmioRegisterPlacement[i];
        SCOPED_TRACE("pfnMMIORegister call " + std::to_string(i + 1));
        ASSERT_GE(during, 0) << "made outside the window's map callback";
        const Placement& placed = calls.placements[during];
        ++windowCalls[during];
        EXPECT_EQ(0u, placed.region) << "made from a shared region's map callback";
        EXPECT_EQ(placed.address, mmio.start) << "the address the callback was given";
        EXPECT_EQ(placed.size, mmio.size) << "the size the callback was given";
        EXPECT_EQ(static_cast<void*>(dev.ins()->achInstanceData), mmio.pvUser)
            << "the instance data as pvUser";
        EXPECT_NE(nullptr, mmio.write);
        EXPECT_NE(nullptr, mmio.read);
        EXPECT_EQ(nullptr, mmio.fill) << "no fill handler";
        EXPECT_EQ(0x51u, mmio.flags) << "32-bit reads, 32-bit writes only";
        EXPECT_EQ(Text(name), mmio.description);
    }
    for (size_t i = 0; i < calls.mmioExMap.size(); ++i) {
        const MMIOExMapCall& map = calls.mmioExMap[i];
        const int during = calls.mmioExMapPlacement[i];
        SCOPED_TRACE("pfnMMIOExMap call " + std::to_string(i + 1));
        ASSERT_GE(during, 0) << "made outside a shared region's map callback";
        const Placement& placed = calls.placements[during];
        ++sharedCalls[during];
        EXPECT_EQ(header, map.pciDev) << "the PCI device structure";
        EXPECT_EQ(placed.region, map.region) << "the region being placed";
        EXPECT_EQ(placed.address, map.address) << "the address the callback was given";
    }
    for (size_t i = 0; i < calls.placements.size(); ++i) {
        const bool window = calls.placements[i].region == 0;
        EXPECT_EQ(window ? 1 : 0, windowCalls[i]) << "pfnMMIORegister in placement " << i + 1;
        EXPECT_EQ(window ? 0 : 1, sharedCalls[i]) << "pfnMMIOExMap in placement " << i + 1;
    }
}

void ExpectInterrupts(const HelperCalls& calls) {
    // The first wrong call says enough; a device may set its line thousands of times.
    for (size_t i = 0; i < calls.pciSetIrq.size(); ++i) {
        const PCISetIrqCall& irq = calls.pciSetIrq[i];
        if (irq.pciDev != nullptr || irq.irq != 0 || (irq.level != 0 && irq.level != 1)) {
            ADD_FAILURE() << "pfnPCISetIrq call " << i + 1 << " passed PCI device "
                          << static_cast<void*>(irq.pciDev) << ", interrupt " << irq.irq
                          << ", level " << irq.level << "; expected null, 0 and 0 or 1";
            return;
        }
    }
}

}  // namespace

void ExpectPciHelperCalls(const Device& dev, const char* name,
                          const std::vector<uint32_t>& sharedRegionSizes) {
    SCOPED_TRACE(std::string("helper calls of ") + name);
    const HelperCalls calls = dev.calls();
    ExpectConstruction(dev, calls, name, sharedRegionSizes);
    ExpectPlacements(dev, calls, name);
    ExpectInterrupts(calls);
}

}  // namespace tb
