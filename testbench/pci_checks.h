// Checks that every PCI device's tests share.
#pragma once

#include <cstdint>
#include <vector>

#include "testbench/monitor.h"

namespace tb {

// Expects the identity fields of the device's configuration header: vendor, device and command,
// status 0x0080, interrupt line 0xff and the interrupt pin.
void ExpectPciIdentity(const Device& dev, uint16_t vendorId, uint16_t deviceId, uint16_t command,
                       uint8_t interruptPin);

// One access the register window must refuse, and the line the device logs for it (null: none).
struct RefusedAccess {
    bool write;
    uint32_t offset;
    unsigned cb;
    const char* line;
};

// Makes the access through the window and expects -2, zeros in the bytes a refused read asked
// for with the bytes behind them untouched, and the line alone in the release log, which it
// clears first.
void ExpectRefused(Device& dev, const RefusedAccess& access);

// Expects every fixed argument of the helper calls a device built on the PCI frame has made so
// far, as the monitor relies on them. Call it once the device's test has constructed it
// successfully, placed its regions and, for a device with an interrupt, set its line; in one
// line, with the device name and the sizes of its shared regions 1 and 2 in order:
//
//   tb::ExpectPciHelperCalls(dev, "orvinput", {0x10000, 0x1000});
//
// Construction: pfnPCIRegister, then pfnMMIO2Register for each shared region, then
// pfnPCIIORegionRegister for region 0 and for each shared region, in that order, each once.
// - pfnPCIRegister: the PCI device structure at the head of the instance data, configuration
//   index 0xffffffff, flags 0, device number 0xfe, function number 0xff, no name.
// - pfnMMIO2Register: the same structure, the region number, its size, flags 0, an out-pointer to
//   a field of the instance data that now holds the region's RAM, the device name.
// - pfnPCIIORegionRegister: no PCI device, region 0 of 64 bytes with the window's map callback,
//   then each shared region with its size and one shared-RAM callback, other than the window's;
//   type 0 (memory) for all.
// Placement, for every call the monitor made of a map callback (Device::Place):
// - region 0: one pfnMMIORegister with the address and size the callback was given, the
//   instance data as pvUser, write and read handlers, no fill handler, flags 0x51, the device
//   name;
// - a shared region: one pfnMMIOExMap with the PCI device structure, that region and address.
// Interrupts: every pfnPCISetIrq with no PCI device, interrupt 0 and level 0 or 1 (recorded
// under IrqRecording::kHistory, the default). A device without an interrupt expects
// dev.calls().pciSetIrq to be empty itself.
void ExpectPciHelperCalls(const Device& dev, const char* name,
                          const std::vector<uint32_t>& sharedRegionSizes);

}  // namespace tb
