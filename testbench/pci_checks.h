// Checks that every PCI device's tests share.
#pragma once

#include <cstdint>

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

}  // namespace tb
