#include "core/unbuilt_devices.h"

#include "core/dev_log.h"
#include "core/device_exports.h"

namespace {

int Unavailable(const char* device) {
    DevLog("%s: device not available in this build", device);
    return VERR_GENERAL_FAILURE;
}

}  // namespace

int __cdecl VideoConstruct(PPDMDEVINS, int, PCFGMNODE) {
    return Unavailable("orvvideo");
}
int __cdecl VideoDestruct(PPDMDEVINS) {
    return VINF_SUCCESS;
}
int __cdecl CameraConstruct(PPDMDEVINS, int, PCFGMNODE) {
    return Unavailable("orvcamera");
}
int __cdecl CameraDestruct(PPDMDEVINS) {
    return VINF_SUCCESS;
}
int __cdecl PgaIpcConstruct(PPDMDEVINS, int, PCFGMNODE) {
    return Unavailable("orvpgaipc");
}
int __cdecl PgaIpcDestruct(PPDMDEVINS) {
    return VINF_SUCCESS;
}
int __cdecl AudioConstruct(PPDMDEVINS, int, PCFGMNODE) {
    return Unavailable("orvaudio");
}
int __cdecl AudioDestruct(PPDMDEVINS) {
    return VINF_SUCCESS;
}
int __cdecl SensorConstruct(PPDMDEVINS, int, PCFGMNODE) {
    return Unavailable("orvsensor");
}
int __cdecl SensorDestruct(PPDMDEVINS) {
    return VINF_SUCCESS;
}

// Until their devices exist the exports give their refusal values.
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
extern "C" uint32_t __cdecl SensorEnqueueMessage(const void*, uint32_t) {
    return 0;
}
extern "C" uint32_t __cdecl SensorDequeueMessage(void*, uint32_t) {
    return 0;
}
