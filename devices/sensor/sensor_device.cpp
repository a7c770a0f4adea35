#include "devices/sensor/sensor_device.h"

#include "core/dev_log.h"
#include "core/device_exports.h"

int __cdecl SensorConstruct(PPDMDEVINS, int, PCFGMNODE) {
    DevLog("%s: device not available in this build", "orvsensor");
    return VERR_GENERAL_FAILURE;
}

int __cdecl SensorDestruct(PPDMDEVINS) {
    return VINF_SUCCESS;
}

// Until the device exists the exports give their refusal values.
extern "C" uint32_t __cdecl SensorEnqueueMessage(const void*, uint32_t) {
    return 0;
}
extern "C" uint32_t __cdecl SensorDequeueMessage(void*, uint32_t) {
    return 0;
}
