#include "devices/camera/camera_device.h"

#include <cstring>
#include <new>

#include "core/dev_log.h"
#include "core/guest_config.h"
#include "core/guest_word.h"
#include "devices/camera/camera_manager.h"

namespace {

constexpr char kName[] = "orvcamera";

bool CameraSwitchedOn() {
    return GuestConfig::Instance().IsCameraEnabled();
}

constexpr auto kCameraDesc = PciDesc<CameraState>(kName)
                                 .Vendor(0x7E51)
                                 .Device(0x1002)
                                 .Command(pci_config::kCommandMemoryAndBusMaster)
                                 .Pin(pci_config::kPinIntA)
                                 .Shared(kCameraSlotWordsSize, &CameraState::slotWords)
                                 .Shared(kCameraFrameSlotsSize, &CameraState::frameSlots)
                                 .Window(CameraMapMmio)
                                 .SharedMap(CameraMapShmem)
                                 .Log(PciConstructLog::kSilent);

// ---------------------------------------------------------------------------------------------
// Registers

uint32_t ReadControl(CameraState& s) {
    return LoadWord(s.control);
}
void WriteControl(CameraState& s, uint32_t value) {
    CameraSetControl(&s, value);
}

uint32_t ReadStatus(CameraState& s) {
    return LoadWord(s.status);
}
void WriteStatus(CameraState& s, uint32_t value) {
    AcquireSRWLockExclusive(&s.lineLock);
    StoreWord(s.status, value);
    CameraUpdateInterrupt(&s);
    ReleaseSRWLockExclusive(&s.lineLock);
}

void WriteWidth(CameraState& s, uint32_t value) {
    StoreWord(s.width, value);
}
void WriteHeight(CameraState& s, uint32_t value) {
    StoreWord(s.height, value);
}

// Refuses slot numbers past 3 with the request's own status.
int WriteRequest(CameraState& s, uint32_t value) {
    return CameraRequestFrame(&s, value);
}

const PciRegister<CameraState> kCameraRegisters[] = {
    {kCameraRegControl, ReadControl, WriteControl},
    {kCameraRegStatus, ReadStatus, WriteStatus},
    {kCameraRegWidth, nullptr, WriteWidth},
    {kCameraRegHeight, nullptr, WriteHeight},
    {kCameraRegRequest, nullptr, nullptr, WriteRequest},
};

const PciWindow<CameraState> kCameraWindow = {
    kCameraRegisters, sizeof(kCameraRegisters) / sizeof(kCameraRegisters[0]), nullptr, nullptr,
    nullptr};

}  // namespace

void CameraUpdateInterrupt(CameraState* state) {
    const uint32_t level = LoadWord(state->control) & LoadWord(state->status) & 1u;
    PciSetIrq(state->header, static_cast<int>(level));
}

int __cdecl CameraConstruct(PPDMDEVINS pDevIns, int, PCFGMNODE) {
    const int status = PciConstruct<CameraState>(pDevIns, kCameraDesc);
    if (RT_FAILURE(status)) {
        return status;
    }
    if (CameraSwitchedOn()) {
        // Also a manager that fails to start part-way is shut down at destruction.
        PDMINS_2_DATA<CameraState>(pDevIns)->managerStarted = true;
        if (!CameraManager::GetInstance().Init()) {
            return VERR_GENERAL_FAILURE;
        }
    }
    return VINF_SUCCESS;
}

int __cdecl CameraDestruct(PPDMDEVINS pDevIns) {
    DevLog("%s -> %p", "CameraDestruct", pDevIns);
    // Not "Camera" as it reads now: a worker left running delivers into this device's memory.
    if (PDMINS_2_DATA<CameraState>(pDevIns)->managerStarted) {
        CameraManager::GetInstance().Shutdown();
    }
    return VINF_SUCCESS;
}

int __cdecl CameraMapMmio(PPDMDEVINS pDevIns, PPDMPCIDEV, uint32_t, RTGCPHYS GCPhysAddress,
                          RTGCPHYS cb, PCIADDRESSSPACE) {
    return PciMapWindow<CameraState>(pDevIns, GCPhysAddress, cb, CameraMmioWrite, CameraMmioRead,
                                     kName);
}

int __cdecl CameraMapShmem(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                           RTGCPHYS GCPhysAddress, RTGCPHYS, PCIADDRESSSPACE) {
    return PciMapShared(pDevIns, pPciDev, iRegion, GCPhysAddress);
}

int __cdecl CameraMmioRead(PPDMDEVINS pDevIns, void*, RTGCPHYS GCPhysAddr, void* pv, unsigned cb) {
    if (!CameraSwitchedOn()) {
        std::memset(pv, 0, cb);
        return VINF_SUCCESS;
    }
    return PciWindowRead(kCameraWindow, pDevIns, GCPhysAddr, pv, cb);
}

int __cdecl CameraMmioWrite(PPDMDEVINS pDevIns, void*, RTGCPHYS GCPhysAddr, const void* pv,
                            unsigned cb) {
    if (!CameraSwitchedOn()) {
        return VINF_SUCCESS;
    }
    return PciWindowWrite(kCameraWindow, pDevIns, GCPhysAddr, pv, cb);
}

int CameraSetControl(CameraState* state, uint32_t value) {
    const bool streaming = (LoadWord(state->control) & kCameraControlStreaming) != 0;
    const bool streamingWanted = (value & kCameraControlStreaming) != 0;
    if (streaming && !streamingWanted) {
        // Off from the guest's view even when the front end did not take the message.
        CameraManager::GetInstance().StopStreaming();
    } else if (!streaming && streamingWanted) {
        // The bit reads back as 1 only once the start message has gone out.
        if (!CameraManager::GetInstance().StartStreaming(LoadWord(state->width),
                                                         LoadWord(state->height))) {
            value &= ~kCameraControlStreaming;
        }
    }
    StoreWord(state->control, value);
    return VINF_SUCCESS;
}

int CameraRequestFrame(CameraState* state, uint32_t index) {
    if (index >= kCameraSlotCount) {
        return VERR_INVALID_PARAMETER;
    }
    if ((LoadWord(state->control) & kCameraControlStreaming) == 0) {
        return VINF_SUCCESS;
    }
    uint32_t* slotWord = static_cast<uint32_t*>(state->slotWords) + index;
    StoreWord(*slotWord, kCameraSlotRequested);
    auto* request = new (std::nothrow) CameraFrameRequest{
        index,           static_cast<uint8_t*>(state->frameSlots) + index * kCameraSlotSize,
        kCameraSlotSize, state,
        slotWord,        CameraFrameDone};
    if (request != nullptr && CameraManager::GetInstance().PostFrameRequest(request) == 0) {
        return VINF_SUCCESS;  // the manager owns it now
    }
    delete request;
    DevLog("Forcibly stop streaming as frontend is closed...\n");
    __atomic_fetch_and(&state->control, ~kCameraControlStreaming, __ATOMIC_SEQ_CST);
    return VINF_SUCCESS;
}

void CameraFrameDone(void* owner, uint32_t* slotWord, uint32_t) {
    CameraState* state = static_cast<CameraState*>(owner);
    // A guest that sees the status bit or takes the interrupt finds the slot word already 1.
    StoreWord(*slotWord, kCameraSlotFilled);
    AcquireSRWLockExclusive(&state->lineLock);
    OrWord(state->status, kCameraStatusFilled);
    CameraUpdateInterrupt(state);
    ReleaseSRWLockExclusive(&state->lineLock);
}
