// The GL pipe device: a PCI function that connects the guest's GL pipe connections to the GL
// rendering library that the VM's "GlMode" selects. The guest knows each connection by its cid,
// 0 to 134; every cid has a 16-byte command block and a data buffer of its own in shared memory.
// The guest fills a block and writes the cid to the doorbell; the device carries the command out
// through the library's entry points and completes the block before the write returns. The
// library interrupts the guest for one cid at a time and waits for the guest's acknowledge.
//
// Region 0: the register window below. Region 1 (32 MiB, filled with 0xFF at construction): the
// 135 command blocks, irqCid, then the 256 KiB buffers of cids 0 to 126. Region 2 (32 MiB): the
// 4 MiB buffers of cids 127 to 134.
#pragma once

#include <windows.h>

#include <cstdint>

#include "core/pci_frame.h"

// Register window offsets (all 32-bit).
constexpr uint32_t kPgaRegDoorbell = 0x00;  // W: the value is a cid whose command block to run
constexpr uint32_t kPgaRegAck = 0x04;       // R: always 0xFFFFFFFF; W: acknowledges the interrupt

// Connections.
constexpr uint32_t kPgaCidCount = 135;      // cids 0 to 134
constexpr uint32_t kPgaLastSmallCid = 126;  // cids up to here have region-1 buffers

// Shared region 1.
constexpr uint32_t kPgaRegionSize = 0x2000000;     // regions 1 and 2 alike
constexpr uint32_t kPgaCommandSize = 0x10;         // one PgaIpcCommand a cid, from offset 0
constexpr uint32_t kPgaIrqCidOffset = 0x870;       // irqCid: the cid of the latest raise
constexpr uint32_t kPgaSmallBufferSize = 0x40000;  // cid c <= 126: at (c + 1) * 0x40000
// Shared region 2.
constexpr uint32_t kPgaLargeBufferSize = 0x400000;  // cid c >= 127: at (c - 127) * 0x400000

// Command codes of PgaIpcCommand::command.
constexpr uint32_t kPgaCmdConnect = 1;
constexpr uint32_t kPgaCmdDisconnect = 2;
constexpr uint32_t kPgaCmdTransfer = 3;     // read and write are one call of the library
constexpr uint32_t kPgaCmdTransferAlt = 4;  // handled as 3

// PgaIpcCommand::result.
constexpr uint32_t kPgaResultSuccess = 0;
constexpr uint32_t kPgaResultFailure = 0xFFFFFFFF;

// What a read of the acknowledge register gives, whatever the interrupt's state: the guest learns
// the cid from irqCid, not from the register.
constexpr uint32_t kPgaAckReadValue = 0xFFFFFFFF;

// The command block of one cid, written by the guest before the doorbell and completed by the
// device during it. Each word is read and written whole (core/guest_word.h).
struct PgaIpcCommand {
    uint32_t command;   // read once per doorbell
    uint32_t value;     // a transfer's value; the library may replace it
    uint32_t result;    // written by the device: 0 success, 0xFFFFFFFF failure
    uint32_t reserved;  // the device never touches it
};
static_assert(sizeof(PgaIpcCommand) == kPgaCommandSize, "command blocks are 16 bytes apart");

// Instance data of the GL pipe device.
struct PgaIpcState {
    PciDeviceHeader header;
    void* region1;  // shared region 1 in this process
    void* region2;  // shared region 2 in this process
    uint32_t ackReadValue;
    // The lock that serialises interrupt raises and the event the guest's acknowledge sets. Both
    // live as long as the process and serve every device it builds (see pgaipc_interrupt.h).
    CRITICAL_SECTION* irqLock;
    HANDLE ackEvent;
};

int __cdecl PgaIpcConstruct(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg);
int __cdecl PgaIpcDestruct(PPDMDEVINS pDevIns);
int __cdecl PgaIpcMapMmio(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                          RTGCPHYS GCPhysAddress, RTGCPHYS cb, PCIADDRESSSPACE enmType);
int __cdecl PgaIpcMapShmem(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                           RTGCPHYS GCPhysAddress, RTGCPHYS cb, PCIADDRESSSPACE enmType);
int __cdecl PgaIpcMMIORead(PPDMDEVINS pDevIns, void* pvUser, RTGCPHYS GCPhysAddr, void* pv,
                           unsigned cb);
int __cdecl PgaIpcMMIOWrite(PPDMDEVINS pDevIns, void* pvUser, RTGCPHYS GCPhysAddr, const void* pv,
                            unsigned cb);

// Reads a DWORD value of the VM's Config key; 0xFFFFFFFF when it cannot be read.
uint32_t PgaReadRegConfigDWORD(const wchar_t* valueName);

// Callbacks handed to the library with every connection; it calls them from its own threads.
// Interrupts the guest for the cid and returns once the guest has acknowledged.
void __cdecl PgaIpcRaiseInterruptAcked(uint32_t cid);
// Forgets the cid's connection.
void __cdecl PgaIpcSocketClosed(uint32_t cid);
