// The camera device: a PCI function through which the guest's camera driver receives frames from
// a camera front end on the host. The guest sets a frame size, switches streaming on and asks
// for frames one slot at a time; the camera manager's worker copies the next frame the front end
// announces into the slot and calls back, and the device marks the slot filled, sets its status
// bit and raises its interrupt when the guest has enabled it.
//
// Region 0: the register window below. Region 1: four slot words, slot i's at byte 4 * i
// (0 requested, 1 filled). Region 2: four frame slots of 0x96000 bytes, slot i at i * 0x96000.
//
// Everything hangs on the VM's "Camera" value: the manager starts at construction only when it
// reads 1, and every register access reads it again and does nothing unless it reads 1. Refused
// accesses are not logged.
#pragma once

#include <windows.h>

#include <cstdint>

#include "core/pci_frame.h"

// Register window offsets (all 32-bit).
constexpr uint32_t kCameraRegControl = 0x00;  // R/W: bit 0 enables the interrupt, bit 1 streams
constexpr uint32_t kCameraRegStatus = 0x04;   // R/W: bit 0 says a slot was filled
constexpr uint32_t kCameraRegWidth = 0x08;    // W: frame width sent with the start message
constexpr uint32_t kCameraRegHeight = 0x0c;   // W: frame height sent with the start message
constexpr uint32_t kCameraRegRequest = 0x10;  // W: slot number 0 to 3 to fill next

constexpr uint32_t kCameraControlIrqEnable = 0x1;
constexpr uint32_t kCameraControlStreaming = 0x2;
constexpr uint32_t kCameraStatusFilled = 0x1;

constexpr uint32_t kCameraSlotCount = 4;
constexpr uint32_t kCameraSlotSize = 0x96000;      // 640 x 480 at two bytes a pixel
constexpr uint32_t kCameraSlotWordsSize = 0x1000;  // region 1
constexpr uint32_t kCameraFrameSlotsSize = kCameraSlotCount * kCameraSlotSize;  // region 2
constexpr uint32_t kCameraSlotRequested = 0;
constexpr uint32_t kCameraSlotFilled = 1;

// Instance data of the camera device. The register words start at 0 from the monitor's zero
// fill and are read and written whole (core/guest_word.h).
struct CameraState {
    PciDeviceHeader header;
    uint32_t control;
    uint32_t status;
    uint32_t width;
    uint32_t height;
    void* slotWords;   // region 1 in this process
    void* frameSlots;  // region 2 in this process
    // Keeps the guest's status write and a filled slot's status bit, each with the line it sets,
    // in one order. All zero is an unlocked lock, as the zero fill leaves it.
    SRWLOCK lineLock;
    // Set when construction started the camera manager, so that destruction stops it whatever
    // "Camera" reads by then: its worker would otherwise go on serving this device's requests
    // into memory the monitor frees.
    bool managerStarted;
};

int __cdecl CameraConstruct(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg);
int __cdecl CameraDestruct(PPDMDEVINS pDevIns);
int __cdecl CameraMapMmio(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                          RTGCPHYS GCPhysAddress, RTGCPHYS cb, PCIADDRESSSPACE enmType);
int __cdecl CameraMapShmem(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                           RTGCPHYS GCPhysAddress, RTGCPHYS cb, PCIADDRESSSPACE enmType);
int __cdecl CameraMmioRead(PPDMDEVINS pDevIns, void* pvUser, RTGCPHYS GCPhysAddr, void* pv,
                           unsigned cb);
int __cdecl CameraMmioWrite(PPDMDEVINS pDevIns, void* pvUser, RTGCPHYS GCPhysAddr, const void* pv,
                            unsigned cb);
// Control write: start or stop messages as the streaming bit changes. Returns 0.
int CameraSetControl(CameraState* state, uint32_t value);
// Request write: asks the manager to fill slot `index`. -2 for a slot past 3, else 0.
int CameraRequestFrame(CameraState* state, uint32_t index);
// Sets the line to control bit 0 AND status bit 0.
void CameraUpdateInterrupt(CameraState* state);
// Completion of every request: slot word 1, then status bit 0, then the line.
void CameraFrameDone(void* owner, uint32_t* slotWord, uint32_t index);
