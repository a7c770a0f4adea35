// The library's static objects, defined together in this one unit so that the runtime builds them
// in this order while the library loads and destroys them in the reverse order when it unloads:
//   1. the per-VM configuration,
//   2. the video manager,
//   3. the camera manager.
// Nothing else of the library runs at load.
#include "core/guest_config.h"
#include "devices/camera/camera_manager.h"
#include "devices/framebuffer/video_manager.h"

namespace {

// 1. Built first and destroyed last: every device may read the VM's settings through it.
GuestConfig g_guestConfig;

// 2. Owns the frame mirror and its copy thread; built empty, it creates nothing until the
// frame-buffer device is constructed.
VideoManager g_videoManager;

// 3. Built last, with an empty connection map; nothing starts until the camera device asks.
CameraManager g_cameraManager;

}  // namespace

GuestConfig& GuestConfig::Instance() {
    return g_guestConfig;
}

VideoManager& VideoManager::GetInstance() {
    return g_videoManager;
}

CameraManager& CameraManager::GetInstance() {
    return g_cameraManager;
}
