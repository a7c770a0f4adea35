// The frame-buffer device orvvideo: a PCI function whose shared RAM is the guest's frame buffer.
// The guest reads the configured geometry from three registers, draws its frames into region 1
// and marks each one ready in the VideoFrameHeader at the region's start; its first non-zero
// enable write starts the frame mirror's copy thread (video_manager.h), which hands every ready
// frame to the front-end process. The device has no interrupt: it never signals the guest.
//
// Region 0: the register window below. Region 1: the frame buffer, kVideoBufferSize bytes.
#pragma once

#include <cstdint>

#include "core/pci_frame.h"

// Register window offsets (all 32-bit).
constexpr uint32_t kVideoRegEnable = 0x00;  // W: non-zero starts the mirror; 0 does nothing
constexpr uint32_t kVideoRegWidth = 0x04;   // R: "GuestWidth" of the VM, read at every read
constexpr uint32_t kVideoRegHeight = 0x08;  // R: "GuestHeight"
constexpr uint32_t kVideoRegDepth = 0x0c;   // R: "Depth"

// Instance data of the frame-buffer device. The guest's enable is held by the video manager and
// the readable registers come from the registry: the device keeps no register word.
struct VideoState {
    PciDeviceHeader header;
    void* frameBuffer;  // region 1 in this process
};

int __cdecl VideoConstruct(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg);
int __cdecl VideoDestruct(PPDMDEVINS pDevIns);
int __cdecl VideoMapMmio(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                         RTGCPHYS GCPhysAddress, RTGCPHYS cb, PCIADDRESSSPACE enmType);
int __cdecl VideoMapShmem(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                          RTGCPHYS GCPhysAddress, RTGCPHYS cb, PCIADDRESSSPACE enmType);
int __cdecl VideoMmioRead(PPDMDEVINS pDevIns, void* pvUser, RTGCPHYS GCPhysAddr, void* pv,
                          unsigned cb);
int __cdecl VideoMmioWrite(PPDMDEVINS pDevIns, void* pvUser, RTGCPHYS GCPhysAddr, const void* pv,
                           unsigned cb);
