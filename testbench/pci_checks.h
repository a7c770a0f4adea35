// Checks that every PCI device's tests share.
#pragma once

#include <cstdint>

#include "testbench/monitor.h"

namespace tb {

// Expects the identity fields of the device's configuration header: vendor, device and command,
// status 0x0080, interrupt line 0xff and the interrupt pin.
void ExpectPciIdentity(const Device& dev, uint16_t vendorId, uint16_t deviceId, uint16_t command,
                       uint8_t interruptPin);

}  // namespace tb
