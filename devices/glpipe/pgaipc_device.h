// The orvpgaipc device. Not built yet: its record is registered, and its constructor says in the
// release log that the device is not available and fails.
#pragma once

#include "core/pci_frame.h"

// Instance data of the device.
struct PgaIpcState {
    PciDeviceHeader header;
};

int __cdecl PgaIpcConstruct(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg);
int __cdecl PgaIpcDestruct(PPDMDEVINS pDevIns);
