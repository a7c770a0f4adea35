#include "devices/audio/audio_device.h"

#include "core/dev_log.h"
#include "core/device_exports.h"

int __cdecl AudioConstruct(PPDMDEVINS, int, PCFGMNODE) {
    DevLog("%s: device not available in this build", "orvaudio");
    return VERR_GENERAL_FAILURE;
}

int __cdecl AudioDestruct(PPDMDEVINS) {
    return VINF_SUCCESS;
}

// Until the device exists the exports give their refusal values.
extern "C" void* __cdecl AudioAllocShmemCaptureBuffer(uint32_t) {
    return nullptr;
}
extern "C" void* __cdecl AudioAllocShmemCaptureControlArea(void) {
    return nullptr;
}
extern "C" void* __cdecl AudioAllocShmemPlaybackControlArea(void) {
    return nullptr;
}
extern "C" void* __cdecl AudioGetShmemPlaybackBuffer(void) {
    return nullptr;
}
extern "C" void __cdecl AudioFreeShmemCaptureBuffer(void*) {}
extern "C" void __cdecl AudioFreeShmemCaptureControlArea(void*) {}
extern "C" void __cdecl AudioFreeShmemPlaybackControlArea(void*) {}
extern "C" void __cdecl AudioSendCommandToGuest(uint32_t) {}
