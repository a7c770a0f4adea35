// The audio device: the PCI function where the guest's audio driver and the host's audio side
// meet. Everything they exchange lies in one shared region; the device moves no audio data and
// interprets no command.
//
// Guest to host: the guest writes a command into the command area and writes register 0x00; the
// device hands the command area's address to the audio back end ("QV-Audio-Native.dll",
// AudioQueueCommand) on the thread that delivers the write.
// Host to guest: AudioSendCommandToGuest stores a 32-bit command in the command word, raises the
// interrupt and blocks its caller until the guest acknowledges through register 0x08. Senders are
// served one at a time.
// Data: the address exports hand the host side the four data areas of the region.
//
// Region 0: the register window below. Region 1: the shared region, laid out below.
#pragma once

#include <windows.h>

#include <cstdint>

#include "core/pci_frame.h"

// Register window offsets (all 32-bit). No register is readable: every 4-byte read gives 0.
constexpr uint32_t kAudioRegGuestCommand = 0x00;  // W: hands the command area to the back end
constexpr uint32_t kAudioRegIntrAck = 0x08;       // W: lowers the line, releases the sender

// Shared region (region 1) offsets; the device writes only the command word.
constexpr uint32_t kAudioHostCommandOffset = 0x00000;      // u32: host-to-guest command word
constexpr uint32_t kAudioGuestCommandOffset = 0x00400;     // guest-to-host command area
constexpr uint32_t kAudioCaptureControlOffset = 0x00800;   // capture control area
constexpr uint32_t kAudioPlaybackControlOffset = 0x00C00;  // playback control area
constexpr uint32_t kAudioCaptureBufferOffset = 0x01000;    // capture buffer
constexpr uint32_t kAudioPlaybackBufferOffset = 0x21000;   // playback buffer

constexpr uint32_t kAudioAreaSize = 0x400;      // command area and each control area
constexpr uint32_t kAudioBufferSize = 0x20000;  // each buffer: 128 KiB
constexpr uint32_t kAudioSharedSize = 0x41000;  // region 1

// Instance data of the audio device. The area addresses are set once during construction.
struct AudioState {
    PciDeviceHeader header;
    void* shmem;          // region 1 in this process
    void* hostCommand;    // region + 0x0
    void* captureBuffer;  // region + 0x1000
    // The acknowledge event (auto-reset; set by the guest's acknowledge) and the lock that
    // serialises the senders of host-to-guest commands. Both live as long as the process and
    // serve every audio device it builds: a guest's late acknowledge may still set the event.
    HANDLE hToGIntrAckEvent;
    CRITICAL_SECTION* lock;
    void* guestCommandArea;  // region + 0x400
    void* playbackBuffer;    // region + 0x21000
    // Auto-reset; created, never set or waited on. The device's own: closed by its destruction.
    HANDLE gToHWaitEvent;
    HANDLE gToHAckEvent;    // the same
    void* captureControl;   // region + 0x800
    void* playbackControl;  // region + 0xC00
};

int __cdecl AudioConstruct(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg);
int __cdecl AudioDestruct(PPDMDEVINS pDevIns);
int __cdecl AudioMapMmio(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                         RTGCPHYS GCPhysAddress, RTGCPHYS cb, PCIADDRESSSPACE enmType);
int __cdecl AudioMapShmem(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                          RTGCPHYS GCPhysAddress, RTGCPHYS cb, PCIADDRESSSPACE enmType);
int __cdecl AudioMMIORead(PPDMDEVINS pDevIns, void* pvUser, RTGCPHYS GCPhysAddr, void* pv,
                          unsigned cb);
int __cdecl AudioMMIOWrite(PPDMDEVINS pDevIns, void* pvUser, RTGCPHYS GCPhysAddr, const void* pv,
                           unsigned cb);
