#include "devices/camera/camera_device.h"

#include "core/dev_log.h"

int __cdecl CameraConstruct(PPDMDEVINS, int, PCFGMNODE) {
    DevLog("%s: device not available in this build", "orvcamera");
    return VERR_GENERAL_FAILURE;
}

int __cdecl CameraDestruct(PPDMDEVINS) {
    return VINF_SUCCESS;
}
