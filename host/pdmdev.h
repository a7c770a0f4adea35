// The monitor's device-module interface: device instance, PCI device structure, the helper table
// and the callback shapes. Every function pointer uses the monitor's calling convention (cdecl).
//
// Only what the library relies on is fixed by the monitor: the helper table's operations and their
// arguments, PDMDEVINS::pHlpR3 and the instance data, and the 256-byte configuration space at the
// head of PDMPCIDEV. The remaining members are laid out here once, so that the library and the
// test monitor share one definition.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/status.h"

extern "C" {

typedef uint64_t RTGCPHYS;  // guest-physical address or size
typedef uint16_t RTIOPORT;
typedef void* RTHCPTR;
typedef struct CFGMNODE* PCFGMNODE;  // configuration node: opaque, only logged

struct PDMDEVINS;
typedef PDMDEVINS* PPDMDEVINS;
struct PDMDEVHLPR3;

// PCI address space types for region declarations.
typedef uint32_t PCIADDRESSSPACE;
constexpr PCIADDRESSSPACE PCI_ADDRESS_SPACE_MEM = 0x00;
constexpr PCIADDRESSSPACE PCI_ADDRESS_SPACE_IO = 0x01;

constexpr unsigned PCI_CONFIG_SPACE_SIZE = 256;

// The monitor's PCI function. The configuration space comes first; a device writes only the
// standard type-0 header fields of it and only before registering the function.
struct PDMPCIDEV {
    uint8_t abConfig[PCI_CONFIG_SPACE_SIZE];
    // Owned by the monitor from registration on.
    uint32_t uDevFn;          // device number << 3 | function number
    uint32_t fRegistered;     // non-zero once the monitor has taken the function
    PPDMDEVINS pDevInsOwner;  // instance that registered the function
    void* pvMonitor;          // the monitor's bookkeeping
};
typedef PDMPCIDEV* PPDMPCIDEV;

// pfnPCIRegister arguments that let the monitor choose the slot.
constexpr uint32_t PDMPCIDEVREG_CFG_NEXT = 0xffffffffu;
constexpr uint8_t PDMPCIDEVREG_DEV_NO_FIRST_UNUSED = 0xfe;
constexpr uint8_t PDMPCIDEVREG_FUN_NO_FIRST_UNUSED = 0xff;

// pfnMMIORegister flags: reads and writes reach the handlers as whole 32-bit accesses only.
constexpr uint32_t IOMMMIO_FLAGS_READ_DWORD = 0x01;
constexpr uint32_t IOMMMIO_FLAGS_WRITE_ONLY_DWORD = 0x50;

// Device callbacks.
typedef int(__cdecl* PFNPDMDEVCONSTRUCT)(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg);
typedef int(__cdecl* PFNPDMDEVDESTRUCT)(PPDMDEVINS pDevIns);
typedef int(__cdecl* PFNPCIIOREGIONMAP)(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                                        RTGCPHYS GCPhysAddress, RTGCPHYS cb,
                                        PCIADDRESSSPACE enmType);
typedef int(__cdecl* PFNIOMMMIOREAD)(PPDMDEVINS pDevIns, void* pvUser, RTGCPHYS GCPhysAddr,
                                     void* pv, unsigned cb);
typedef int(__cdecl* PFNIOMMMIOWRITE)(PPDMDEVINS pDevIns, void* pvUser, RTGCPHYS GCPhysAddr,
                                      const void* pv, unsigned cb);
typedef int(__cdecl* PFNIOMMMIOFILL)(PPDMDEVINS pDevIns, void* pvUser, RTGCPHYS GCPhysAddr,
                                     uint32_t u32Item, unsigned cbItem, unsigned cItems);
typedef int(__cdecl* PFNIOMIOPORTIN)(PPDMDEVINS pDevIns, void* pvUser, RTIOPORT Port,
                                     uint32_t* pu32, unsigned cb);
typedef int(__cdecl* PFNIOMIOPORTOUT)(PPDMDEVINS pDevIns, void* pvUser, RTIOPORT Port, uint32_t u32,
                                      unsigned cb);
typedef int(__cdecl* PFNIOMIOPORTINSTRING)(PPDMDEVINS pDevIns, void* pvUser, RTIOPORT Port,
                                           uint8_t* pbDst, uint32_t* pcTransfers, unsigned cb);
typedef int(__cdecl* PFNIOMIOPORTOUTSTRING)(PPDMDEVINS pDevIns, void* pvUser, RTIOPORT Port,
                                            const uint8_t* pbSrc, uint32_t* pcTransfers,
                                            unsigned cb);

// The device-helper table: the seven monitor operations the devices use.
struct PDMDEVHLPR3 {
    uint32_t u32Version;
    int(__cdecl* pfnIOPortRegister)(PPDMDEVINS pDevIns, RTIOPORT Port, RTIOPORT cPorts,
                                    RTHCPTR pvUser, PFNIOMIOPORTOUT pfnOut, PFNIOMIOPORTIN pfnIn,
                                    PFNIOMIOPORTOUTSTRING pfnOutStr, PFNIOMIOPORTINSTRING pfnInStr,
                                    const char* pszDesc);
    int(__cdecl* pfnMMIORegister)(PPDMDEVINS pDevIns, RTGCPHYS GCPhysStart, RTGCPHYS cbRange,
                                  RTHCPTR pvUser, PFNIOMMMIOWRITE pfnWrite, PFNIOMMMIOREAD pfnRead,
                                  PFNIOMMMIOFILL pfnFill, uint32_t fFlags, const char* pszDesc);
    int(__cdecl* pfnMMIO2Register)(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                                   RTGCPHYS cb, uint32_t fFlags, void** ppv, const char* pszDesc);
    int(__cdecl* pfnMMIOExMap)(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                               RTGCPHYS GCPhys);
    int(__cdecl* pfnPCIRegister)(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t idxDevCfg,
                                 uint32_t fFlags, uint8_t uPciDevNo, uint8_t uPciFunNo,
                                 const char* pszName);
    int(__cdecl* pfnPCIIORegionRegister)(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                                         RTGCPHYS cbRegion, PCIADDRESSSPACE enmType,
                                         PFNPCIIOREGIONMAP pfnCallback);
    void(__cdecl* pfnPCISetIrq)(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, int iIrq, int iLevel);
    uint32_t u32TheEnd;
};
typedef const PDMDEVHLPR3* PCPDMDEVHLPR3;

constexpr uint32_t PDM_DEVHLPR3_VERSION = 0xffe30001u;

// The device instance. The monitor allocates it with cbInstance zero-filled bytes of instance
// data behind the header.
struct PDMDEVINS {
    uint32_t u32Version;
    uint32_t iInstance;
    PCPDMDEVHLPR3 pHlpR3;          // fetched afresh for each operation
    const struct PDMDEVREG* pReg;  // the record the instance was made from
    void* pvMonitor;               // the monitor's bookkeeping for this instance
    uint32_t u32Reserved;
    alignas(8) uint8_t achInstanceData[8];  // cbInstance bytes of device state start here
};

constexpr uint32_t PDM_DEVINS_VERSION = 0xffe40001u;

}  // extern "C"

// The device state of an instance, typed.
template <typename T>
inline T* PDMINS_2_DATA(PPDMDEVINS pDevIns) {
    return reinterpret_cast<T*>(pDevIns->achInstanceData);
}

// Offsets and sizes the library and the monitor agree on for 32-bit x86.
static_assert(sizeof(void*) == 4, "the device module is a 32-bit library");
static_assert(offsetof(PDMPCIDEV, abConfig) == 0, "configuration space leads PDMPCIDEV");
static_assert(sizeof(PDMPCIDEV) == 272, "PDMPCIDEV layout");
static_assert(offsetof(PDMDEVINS, pHlpR3) == 8, "PDMDEVINS layout");
static_assert(offsetof(PDMDEVINS, achInstanceData) == 24, "PDMDEVINS layout");
static_assert(offsetof(PDMDEVHLPR3, pfnPCISetIrq) == 28, "PDMDEVHLPR3 layout");
static_assert(sizeof(PDMDEVHLPR3) == 36, "PDMDEVHLPR3 layout");
