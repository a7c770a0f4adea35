// The registration entry: hands the monitor the seven device records in their fixed order.
#include "core/dev_log.h"
#include "devices/audio/audio_device.h"
#include "devices/camera/camera_device.h"
#include "devices/framebuffer/video_device.h"
#include "devices/glpipe/pgaipc_device.h"
#include "devices/input/input_device.h"
#include "devices/sensor/sensor_device.h"
#include "devices/serial/serial_device.h"
#include "host/pdmdevreg.h"

namespace {

constexpr uint32_t kDevRegFlags = PDM_DEVREG_FLAGS_HOST_BITS_32 | PDM_DEVREG_FLAGS_GUEST_BITS_32_64;

constexpr PDMDEVREG MakeRecord(const char* name, const char* description, uint32_t cbInstance,
                               PFNPDMDEVCONSTRUCT construct, PFNPDMDEVDESTRUCT destruct) {
    PDMDEVREG reg{};
    reg.u32Version = PDM_DEVREG_VERSION;
    for (size_t i = 0; name[i] != '\0' && i + 1 < sizeof(reg.szName); ++i) {
        reg.szName[i] = name[i];  // NUL-padded by the zero initialisation
    }
    reg.pszDescription = description;
    reg.fFlags = kDevRegFlags;
    reg.fClass = PDM_DEVREG_CLASS_MISC;
    reg.cMaxInstances = 1;
    reg.cbInstance = cbInstance;
    reg.pfnConstruct = construct;
    reg.pfnDestruct = destruct;
    reg.u32VersionEnd = PDM_DEVREG_VERSION;
    return reg;
}

struct Registration {
    PDMDEVREG record;
    void (*logFailure)(int status);  // logs a refusal before it is returned; null: silent
};

// Each line is its own literal, so the compiler checks it against its argument.
void LogCameraFailure(int status) {
    DevLog("Failed registering camera device error %d\n", status);
}
void LogPgaIpcFailure(int status) {
    DevLog("Failed registering PgaIpc device error %d\n", status);
}
void LogAudioFailure(int status) {
    DevLog("Failed registering audio capture device error %d\n", status);
}
void LogSensorFailure(int status) {
    DevLog("Failed registering Sensor device error %d\n", status);
}

const Registration g_registrations[] = {
    {MakeRecord("orvserial", "Orvanta Serial Console", sizeof(SerialState), SerialConstruct,
                nullptr),
     nullptr},
    {MakeRecord("orvvideo", "Orvanta Frame Buffer Device", sizeof(VideoState), VideoConstruct,
                VideoDestruct),
     nullptr},
    {MakeRecord("orvinput", "Orvanta Input Device", sizeof(InputState), InputConstruct,
                InputDestruct),
     nullptr},
    {MakeRecord("orvcamera", "Orvanta Camera Device", sizeof(CameraState), CameraConstruct,
                CameraDestruct),
     LogCameraFailure},
    {MakeRecord("orvpgaipc", "Orvanta OrvPgaIpc Device", sizeof(PgaIpcState), PgaIpcConstruct,
                PgaIpcDestruct),
     LogPgaIpcFailure},
    {MakeRecord("orvaudio", "Orvanta Audio Device", sizeof(AudioState), AudioConstruct,
                AudioDestruct),
     LogAudioFailure},
    {MakeRecord("orvsensor", "Orvanta Sensor Device", sizeof(SensorState), SensorConstruct,
                SensorDestruct),
     LogSensorFailure},
};

}  // namespace

extern "C" int __cdecl VBoxDevicesRegister(PDMDEVREGCB* pCallbacks, uint32_t u32Version) {
    // Any version is accepted; it is only shown.
    DevLog("%s -> %p %d", "int __cdecl VBoxDevicesRegister(struct PDMDEVREGCB *,unsigned int)",
           pCallbacks, static_cast<int>(u32Version));
    for (const Registration& registration : g_registrations) {
        const int status = pCallbacks->pfnRegister(pCallbacks, &registration.record);
        if (RT_FAILURE(status)) {
            if (registration.logFailure != nullptr) {
                registration.logFailure(status);
            }
            return status;  // what was registered stays registered
        }
    }
    DevLog("All devices registered successfully\n");
    return VINF_SUCCESS;
}
