#include "devices/framebuffer/video_device.h"

#include "core/dev_log.h"

int __cdecl VideoConstruct(PPDMDEVINS, int, PCFGMNODE) {
    DevLog("%s: device not available in this build", "orvvideo");
    return VERR_GENERAL_FAILURE;
}

int __cdecl VideoDestruct(PPDMDEVINS) {
    return VINF_SUCCESS;
}
