// The exports through which host modules reach the devices.
#pragma once

#include <cstdint>

extern "C" {

// Input device.
bool __cdecl InputEnqueueMessage(const void* message, int32_t length);

// Audio device.
void* __cdecl AudioAllocShmemCaptureBuffer(uint32_t size);
void* __cdecl AudioAllocShmemCaptureControlArea(void);
void* __cdecl AudioAllocShmemPlaybackControlArea(void);
void* __cdecl AudioGetShmemPlaybackBuffer(void);
void __cdecl AudioFreeShmemCaptureBuffer(void* buffer);
void __cdecl AudioFreeShmemCaptureControlArea(void* area);
void __cdecl AudioFreeShmemPlaybackControlArea(void* area);
void __cdecl AudioSendCommandToGuest(uint32_t command);

// Sensor device.
uint32_t __cdecl SensorEnqueueMessage(const void* message, uint32_t length);
uint32_t __cdecl SensorDequeueMessage(void* buffer, uint32_t capacity);

}  // extern "C"
