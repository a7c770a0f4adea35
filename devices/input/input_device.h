// The input device: a PCI function through which host modules hand input messages to the guest.
// Each message goes into the next of 256 slots of a ring in shared memory; the device sets its
// pending bit and, when the guest has enabled it, raises its level interrupt. The device also
// hands the guest its boot parameters and a few per-VM values.
//
// Region 0: the register window below. Region 1: the ring, 256 slots of 256 bytes; the message
// with producer index p sits at slot p mod 256, its bytes alone, with no length or terminator.
// Region 2: the boot-parameter text, NUL-terminated, written once at construction.
#pragma once

#include <cstdint>

#include "core/guest_word.h"
#include "core/pci_frame.h"

// Register window offsets (all 32-bit).
constexpr uint32_t kInputRegControl = 0x00;     // R/W: bit 0 enables the interrupt
constexpr uint32_t kInputRegStatus = 0x04;      // R/W: bit 0 says messages are pending
constexpr uint32_t kInputRegSlotCount = 0x08;   // R: 256 slots
constexpr uint32_t kInputRegSlotSize = 0x0c;    // R: 256 bytes a slot
constexpr uint32_t kInputRegProducer = 0x10;    // R: messages placed, free-running
constexpr uint32_t kInputRegConsumer = 0x14;    // R/W: messages the guest has taken
constexpr uint32_t kInputRegGlPort = 0x18;      // R: "GlPort" of the VM, read at every read
constexpr uint32_t kInputRegSensorPort = 0x1c;  // R: "HostSensorPort" of the VM
constexpr uint32_t kInputRegVmNumber = 0x20;    // R: n of the VM name Android_n, else 0

constexpr uint32_t kInputControlIrqEnable = 0x1;
constexpr uint32_t kInputStatusPending = 0x1;

constexpr uint32_t kInputSlotCount = 256;
constexpr uint32_t kInputSlotSize = 256;
constexpr uint32_t kInputRingSize = kInputSlotCount * kInputSlotSize;  // region 1
constexpr uint32_t kInputBootParamsSize = 0x1000;                      // region 2

// Instance data of the input device. The four register words start at 0 from the monitor's
// zero fill; each is read and written whole (core/guest_word.h).
struct InputState {
    PciDeviceHeader header;
    uint32_t control;
    uint32_t status;
    uint32_t producer;
    uint32_t consumer;
    void* ring;        // region 1 in this process
    void* bootParams;  // region 2 in this process
};

int __cdecl InputConstruct(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg);
int __cdecl InputDestruct(PPDMDEVINS pDevIns);
int __cdecl InputMapMmio(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                         RTGCPHYS GCPhysAddress, RTGCPHYS cb, PCIADDRESSSPACE enmType);
int __cdecl InputMapShmem(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                          RTGCPHYS GCPhysAddress, RTGCPHYS cb, PCIADDRESSSPACE enmType);
int __cdecl InputMmioRead(PPDMDEVINS pDevIns, void* pvUser, RTGCPHYS GCPhysAddr, void* pv,
                          unsigned cb);
int __cdecl InputMmioWrite(PPDMDEVINS pDevIns, void* pvUser, RTGCPHYS GCPhysAddr, const void* pv,
                           unsigned cb);
// Sets the line to control bit 0 AND status bit 0. Inline: it runs for every message.
inline void InputUpdateInterrupt(InputState* state) {
    const uint32_t level = LoadWord(state->control) & LoadWord(state->status) & 1u;
    PciSetIrq(state->header, static_cast<int>(level));
}
