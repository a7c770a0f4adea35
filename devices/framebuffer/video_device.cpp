#include "devices/framebuffer/video_device.h"

#include "core/dev_log.h"
#include "devices/framebuffer/video_manager.h"

namespace {

constexpr char kName[] = "orvvideo";

constexpr auto kVideoDesc = PciDesc<VideoState>(kName)
                                .Vendor(0x7E51)
                                .Device(0x1001)
                                .Command(0x0000)  // nothing enabled
                                .Pin(pci_config::kPinNone)
                                .Shared(kVideoBufferSize, &VideoState::frameBuffer)
                                .Window(VideoMapMmio)
                                .SharedMap(VideoMapShmem)
                                .Log(PciConstructLog::kPlain);

void WriteEnable(VideoState& s, uint32_t value) {
    if (value != 0) {
        VideoManager::GetInstance().EnableWithBuffer(s.frameBuffer);
    }
}

uint32_t ReadWidth(VideoState&) {
    return static_cast<uint32_t>(VideoManager::GetInstance().GetWidth());
}
uint32_t ReadHeight(VideoState&) {
    return static_cast<uint32_t>(VideoManager::GetInstance().GetHeight());
}
uint32_t ReadDepth(VideoState&) {
    return static_cast<uint32_t>(VideoManager::GetInstance().GetDepth());
}

const PciRegister<VideoState> kVideoRegisters[] = {
    {kVideoRegEnable, nullptr, WriteEnable},
    {kVideoRegWidth, ReadWidth, nullptr},
    {kVideoRegHeight, ReadHeight, nullptr},
    {kVideoRegDepth, ReadDepth, nullptr},
};

const PciWindow<VideoState> kVideoWindow = {kVideoRegisters,
                                            sizeof(kVideoRegisters) / sizeof(kVideoRegisters[0]),
                                            PciLogRefusal, nullptr, nullptr};

}  // namespace

int __cdecl VideoConstruct(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg) {
    DevLog("%s -> %p %d %p", "VideoConstruct", pDevIns, iInstance, pCfg);
    const int status = PciConstruct<VideoState>(pDevIns, kVideoDesc);
    if (RT_FAILURE(status)) {
        return status;
    }
    if (!VideoManager::GetInstance().Init()) {
        DevLog("Cannot start video manager");
        return VERR_GENERAL_FAILURE;
    }
    return VINF_SUCCESS;
}

int __cdecl VideoDestruct(PPDMDEVINS) {
    VideoManager::GetInstance().Shutdown();
    return VINF_SUCCESS;
}

int __cdecl VideoMapMmio(PPDMDEVINS pDevIns, PPDMPCIDEV, uint32_t, RTGCPHYS GCPhysAddress,
                         RTGCPHYS cb, PCIADDRESSSPACE) {
    return PciMapWindow<VideoState>(pDevIns, GCPhysAddress, cb, VideoMmioWrite, VideoMmioRead,
                                    kName);
}

// Declared for region 1 only, and names it itself.
int __cdecl VideoMapShmem(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t, RTGCPHYS GCPhysAddress,
                          RTGCPHYS, PCIADDRESSSPACE) {
    return PciMapShared(pDevIns, pPciDev, 1, GCPhysAddress);
}

int __cdecl VideoMmioRead(PPDMDEVINS pDevIns, void*, RTGCPHYS GCPhysAddr, void* pv, unsigned cb) {
    return PciWindowRead(kVideoWindow, pDevIns, GCPhysAddr, pv, cb);
}

int __cdecl VideoMmioWrite(PPDMDEVINS pDevIns, void*, RTGCPHYS GCPhysAddr, const void* pv,
                           unsigned cb) {
    return PciWindowWrite(kVideoWindow, pDevIns, GCPhysAddr, pv, cb);
}
