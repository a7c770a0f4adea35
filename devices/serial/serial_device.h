// The serial console: a minimal 16550-style UART at I/O ports 0x3f8 to 0x3ff that collects the
// guest's console output into lines for the release log. It has no receiver, no interrupt and no
// FIFO, and is the library's one device that is not a PCI function.
#pragma once

#include <cstdint>

#include "host/pdmdev.h"

constexpr uint32_t kSerialLineCapacity = 2048;  // characters kept of one console line

// Instance data of the serial console.
struct SerialState {
    uint32_t basePort;  // first I/O port; a register's offset is the port minus this
    uint8_t ier;        // interrupt enable, as last written; read back, no effect
    uint8_t lcr;        // line control; bit 7 is the divisor-latch access bit
    uint16_t divisor;   // divisor latch; logged, no effect
    char line[kSerialLineCapacity + 1];  // characters since the last newline, NUL-terminated
    uint32_t count;                      // characters in line, 0 to kSerialLineCapacity
};

int __cdecl SerialConstruct(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg);
int __cdecl SerialIoPortRead(PPDMDEVINS pDevIns, void* pvUser, RTIOPORT port, uint32_t* pu32,
                             unsigned cb);
int __cdecl SerialIoPortWrite(PPDMDEVINS pDevIns, void* pvUser, RTIOPORT port, uint32_t u32,
                              unsigned cb);
// Adds one transmitted byte to the console line.
void SerialPutChar(SerialState* state, uint8_t c);
