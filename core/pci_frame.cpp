#include "core/pci_frame.h"

#include <cstring>

#include "core/dev_log.h"

namespace {

void Put8(PDMPCIDEV& dev, unsigned offset, uint8_t value) {
    dev.abConfig[offset] = value;
}

void Put16(PDMPCIDEV& dev, unsigned offset, uint16_t value) {
    dev.abConfig[offset] = static_cast<uint8_t>(value);
    dev.abConfig[offset + 1] = static_cast<uint8_t>(value >> 8);
}

void Put32(PDMPCIDEV& dev, unsigned offset, uint32_t value) {
    Put16(dev, offset, static_cast<uint16_t>(value));
    Put16(dev, offset + 2, static_cast<uint16_t>(value >> 16));
}

void WriteConfigHeader(PDMPCIDEV& dev, const pci_detail::DeviceDesc& desc) {
    using namespace pci_config;
    Put16(dev, kVendorId, desc.vendorId);
    Put16(dev, kDeviceId, desc.deviceId);
    Put16(dev, kCommand, desc.command);
    Put16(dev, kStatus, kStatusFastBackToBack);
    Put8(dev, kRevisionId, 0);
    Put8(dev, kClassCode + 0, 0);
    Put8(dev, kClassCode + 1, 0);
    Put8(dev, kClassCode + 2, 0);
    for (unsigned bar = 0; bar < 3; ++bar) {
        Put32(dev, kBar0 + 4 * bar, 0);  // the monitor places the regions
    }
    Put16(dev, kSubsystemVendorId, 0);
    Put16(dev, kSubsystemId, 0);
    Put8(dev, kInterruptLine, kInterruptLineUnassigned);
    Put8(dev, kInterruptPin, desc.interruptPin);
}

// Logs a failed construction step in the device's style and hands the status back.
int Failed(const pci_detail::DeviceDesc& desc, const char* what, int status) {
    switch (desc.constructLog) {
        case PciConstructLog::kPlain:
            DevLog("Cannot register PCI %s: %d", what, status);
            break;
        case PciConstructLog::kAudio:
            DevLog("audio: Cannot register PCI %s: %d", what, status);
            break;
        case PciConstructLog::kSilent:
            break;
    }
    return status;
}

}  // namespace

namespace pci_detail {

int Construct(PPDMDEVINS pDevIns, const DeviceDesc& desc, void** const sharedRam[]) {
    uint8_t* data = pDevIns->achInstanceData;
    PciDeviceHeader& header = *reinterpret_cast<PciDeviceHeader*>(data);
    header.devIns = pDevIns;
    WriteConfigHeader(header.pciDev, desc);

    int status = pDevIns->pHlpR3->pfnPCIRegister(pDevIns, &header.pciDev, PDMPCIDEVREG_CFG_NEXT, 0,
                                                 PDMPCIDEVREG_DEV_NO_FIRST_UNUSED,
                                                 PDMPCIDEVREG_FUN_NO_FIRST_UNUSED, nullptr);
    if (RT_FAILURE(status)) {
        return Failed(desc, "device", status);
    }
    for (uint32_t i = 0; i < desc.sharedRegionCount; ++i) {
        status = pDevIns->pHlpR3->pfnMMIO2Register(
            pDevIns, &header.pciDev, i + 1, desc.sharedRegionSizes[i], 0, sharedRam[i], desc.name);
        if (RT_FAILURE(status)) {
            return Failed(desc, "shared memory", status);
        }
        if (desc.sharedRamReady != nullptr) {
            desc.sharedRamReady(pDevIns, i + 1);
        }
    }
    status = pDevIns->pHlpR3->pfnPCIIORegionRegister(pDevIns, nullptr, 0, kPciWindowSize,
                                                     PCI_ADDRESS_SPACE_MEM, desc.mapWindow);
    if (RT_FAILURE(status)) {
        return Failed(desc, "MMIO region", status);
    }
    for (uint32_t i = 0; i < desc.sharedRegionCount; ++i) {
        status = pDevIns->pHlpR3->pfnPCIIORegionRegister(pDevIns, nullptr, i + 1,
                                                         desc.sharedRegionSizes[i],
                                                         PCI_ADDRESS_SPACE_MEM, desc.mapShared);
        if (RT_FAILURE(status)) {
            return Failed(desc, "shared memory region", status);
        }
    }
    return VINF_SUCCESS;
}

int MapWindow(PPDMDEVINS pDevIns, RTGCPHYS address, RTGCPHYS size, PFNIOMMMIOWRITE write,
              PFNIOMMMIOREAD read, const char* name) {
    PciDeviceHeader& header = *PDMINS_2_DATA<PciDeviceHeader>(pDevIns);
    const int status = pDevIns->pHlpR3->pfnMMIORegister(
        pDevIns, address, size, pDevIns->achInstanceData, write, read, nullptr,
        IOMMMIO_FLAGS_READ_DWORD | IOMMMIO_FLAGS_WRITE_ONLY_DWORD, name);
    if (RT_SUCCESS(status)) {
        // Accesses are decoded against the latest place the handlers were registered for.
        header.mmioBase = address;
    }
    return status;
}

}  // namespace pci_detail

int PciMapShared(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t region, RTGCPHYS address) {
    return pDevIns->pHlpR3->pfnMMIOExMap(pDevIns, pPciDev, region, address);
}

void PciLogRefusal(PciRefusal refusal, unsigned cb, uint64_t offset, RTGCPHYS) {
    // The byte count as a signed number, the offset as its low 32 bits, signed.
    const int bytes = static_cast<int>(cb);
    const long off = PciLogLow32(offset);
    switch (refusal) {
        case PciRefusal::kReadSize:
            DevLog("Cannot read %d bytes at IOMEM offset %ld", bytes, off);
            break;
        case PciRefusal::kReadOffset:
            DevLog("Cannot read IOMEM offset %ld", off);
            break;
        case PciRefusal::kWriteSize:
            DevLog("Cannot write %d bytes at IOMEM offset %ld", bytes, off);
            break;
        case PciRefusal::kWriteOffset:
            DevLog("Cannot write IOMEM offset %ld", off);
            break;
    }
}

long PciLogLow32(uint64_t value) {
    return static_cast<long>(static_cast<int32_t>(static_cast<uint32_t>(value)));
}

namespace pci_detail {

uint64_t WindowOffset(const PciDeviceHeader& header, RTGCPHYS address) {
    return address - header.mmioBase;  // unsigned: an address below the base is a huge offset
}

int RefuseRead(PciRefusalLog log, PciRefusal refusal, void* pv, unsigned cb, uint64_t offset,
               RTGCPHYS address) {
    if (pv != nullptr) {
        std::memset(pv, 0, cb);
    }
    if (log != nullptr) {
        log(refusal, cb, offset, address);
    }
    return VERR_INVALID_PARAMETER;
}

int RefuseWrite(PciRefusalLog log, PciRefusal refusal, unsigned cb, uint64_t offset,
                RTGCPHYS address) {
    if (log != nullptr) {
        log(refusal, cb, offset, address);
    }
    return VERR_INVALID_PARAMETER;
}

void Store32(void* pv, uint32_t value) {
    std::memcpy(pv, &value, sizeof(value));
}

uint32_t Load32(const void* pv) {
    uint32_t value = 0;
    std::memcpy(&value, pv, sizeof(value));
    return value;
}

}  // namespace pci_detail
