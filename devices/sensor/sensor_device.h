// The sensor device: a PCI function that is a two-way message channel between host modules and
// the guest's sensor driver, in one 4 KiB shared page.
//
// Host to guest: SensorEnqueueMessage writes one message of 1 to 2044 bytes, behind its length
// word, into the first half of the page, raises the interrupt and blocks its caller until the
// guest writes the consumed register. Senders are served one at a time.
//
// Guest to host: the guest writes one record, behind its length word, into the second half and
// writes the record-ready register; the device copies at most 36 bytes of it into a SensorRecord
// and queues it. SensorDequeueMessage blocks while the queue is empty and hands out the oldest.
//
// Region 0: the register window below. Region 1: the shared page. The device passes the payload
// bytes unchanged and looks only at the length words.
#pragma once

#include <windows.h>

#include <cstdint>
#include <deque>

#include "core/pci_frame.h"

// Register window offsets (all 32-bit).
constexpr uint32_t kSensorRegControl = 0x00;      // R/W: bit 0 enables the exports and the line
constexpr uint32_t kSensorRegStatus = 0x08;       // R/W: bit 0 is the line's level; a write
                                                  //      leaves the line alone
constexpr uint32_t kSensorRegAcknowledge = 0x10;  // W: lowers the line; value ignored
constexpr uint32_t kSensorRegRecordReady = 0x18;  // W: queues the guest's record; value ignored
constexpr uint32_t kSensorRegConsumed = 0x20;     // W: releases the waiting sender; value ignored

constexpr uint32_t kSensorControlEnabled = 0x1;
constexpr uint32_t kSensorStatusSignalled = 0x1;

// The shared page: two halves, each a 32-bit length word with room for 2,044 bytes behind it.
constexpr uint32_t kSensorPageSize = 0x1000;          // region 1
constexpr uint32_t kSensorHostToGuestOffset = 0x000;  // written by the device only
constexpr uint32_t kSensorGuestToHostOffset = 0x800;  // read by the device only
constexpr uint32_t kSensorHalfDataOffset = 4;         // the bytes follow the length word
constexpr uint32_t kSensorMaxMessageLength = 0x7fc;   // 2,044: what fits behind the word
constexpr uint32_t kSensorRecordSize = 36;            // what a host reader receives
// Records that may wait for a host reader. A guest that keeps writing the ready register while
// nobody reads would otherwise grow the monitor's heap without end; past this the newest record
// is dropped, as one is when memory runs out. A reader that keeps up never comes near it. The
// first record dropped logs one line, and the next record queued one more with the number dropped
// in between, so that the log shows a reader that fell behind once, not once per record; a count
// still open when the device is destroyed is logged then.
constexpr uint32_t kSensorMaxQueuedRecords = 4096;

// One guest-to-host record, opaque to the device. Bytes behind a shorter record are zero.
struct SensorRecord {
    uint8_t bytes[kSensorRecordSize];
};

using SensorQueue = std::deque<SensorRecord*>;

// Instance data of the sensor device. control and status start at 0 from the monitor's zero
// fill and are read and written whole (core/guest_word.h).
struct SensorState {
    PciDeviceHeader header;
    uint32_t control;
    uint32_t status;
    void* shmem;           // region 1 in this process
    uint8_t* hostToGuest;  // shmem + 0x000
    // The two events and the two locks live as long as the process and serve every sensor
    // device it builds: a guest's register write may still reach them after the device is gone.
    HANDLE readWaitEvent;        // auto-reset: set by the consumed register, awaited by the sender
    CRITICAL_SECTION* sendLock;  // one host-to-guest message in flight at a time
    uint8_t* guestToHost;        // shmem + 0x800
    HANDLE writeWaitEvent;       // auto-reset: set per queued record, awaited by readers
    // Records in the order the guest queued them, at most kSensorMaxQueuedRecords. The device's
    // own: destruction frees it with the records still in it, and sets it to null under the lock.
    SensorQueue* queue;
    CRITICAL_SECTION* queueLock;  // guards queue, readersWaiting, wakePending and dropped
    // Set once every object above exists: the record-ready register queues only from then on,
    // since a construction that stopped part way leaves no queue or lock to queue into.
    uint32_t built;
    // Under queueLock, so that a reader calls on the event only when it can matter: readers that
    // have gone to wait on writeWaitEvent, and whether the event may hold a signal that no reader
    // has taken.
    uint32_t readersWaiting;
    uint32_t wakePending;
    // Under queueLock: records dropped at the bound since the last one queued.
    uint32_t dropped;
};

int __cdecl SensorConstruct(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg);
int __cdecl SensorDestruct(PPDMDEVINS pDevIns);
int __cdecl SensorMapMmio(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                          RTGCPHYS GCPhysAddress, RTGCPHYS cb, PCIADDRESSSPACE enmType);
int __cdecl SensorMapShmem(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                           RTGCPHYS GCPhysAddress, RTGCPHYS cb, PCIADDRESSSPACE enmType);
int __cdecl SensorMmioRead(PPDMDEVINS pDevIns, void* pvUser, RTGCPHYS GCPhysAddr, void* pv,
                           unsigned cb);
int __cdecl SensorMmioWrite(PPDMDEVINS pDevIns, void* pvUser, RTGCPHYS GCPhysAddr, const void* pv,
                            unsigned cb);
// On an enabled device sets status bit 0 and the line to the level; else logs and leaves both.
void SensorUpdateInterrupt(SensorState* state, uint32_t level);
// Copies the guest's record out of the guest-to-host half and queues it.
void SensorQueueGuestMessage(SensorState* state);
