// Devices whose implementation is not part of this build yet. Each keeps its registration record;
// its constructor says in the release log that the device is not available and fails.
#pragma once

#include <cstdint>

#include "host/pdmdev.h"

// Instance data of a device that is not built: the monitor's PCI structure and room for the head
// every PCI device begins with.
struct UnbuiltState {
    PDMPCIDEV pciDev;
    uint8_t reserved[16];
};

int __cdecl VideoConstruct(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg);
int __cdecl VideoDestruct(PPDMDEVINS pDevIns);
int __cdecl CameraConstruct(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg);
int __cdecl CameraDestruct(PPDMDEVINS pDevIns);
int __cdecl PgaIpcConstruct(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg);
int __cdecl PgaIpcDestruct(PPDMDEVINS pDevIns);
int __cdecl AudioConstruct(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg);
int __cdecl AudioDestruct(PPDMDEVINS pDevIns);
int __cdecl SensorConstruct(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg);
int __cdecl SensorDestruct(PPDMDEVINS pDevIns);
