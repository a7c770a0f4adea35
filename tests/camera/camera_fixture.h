// What the camera device's tests share. Every test that switches the camera on runs in a child
// of its own (Start below), under the parent's VM name, so that each meets a camera manager that
// has never run; its front ends are real processes aimed at that child.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/guest_word.h"
#include "devices/camera/camera_device.h"
#include "devices/camera/camera_manager.h"
#include "testbench/camera/frame_pattern.h"
#include "testbench/camera/frontend_process.h"
#include "testbench/child_process.h"
#include "testbench/monitor.h"
#include "testbench/registry.h"
#include "testbench/release_log.h"
#include "testbench/time_limits.h"

namespace camera_test {

using Lines = std::vector<std::string>;

// The guest's interface, as its driver writes it.
constexpr uint32_t kRegControl = 0x00;  // R/W: bit 0 enables the interrupt, bit 1 streams
constexpr uint32_t kRegStatus = 0x04;   // R/W: bit 0 says a slot was filled
constexpr uint32_t kRegWidth = 0x08;    // W
constexpr uint32_t kRegHeight = 0x0c;   // W
constexpr uint32_t kRegRequest = 0x10;  // W: the slot to fill next
constexpr uint32_t kIrqEnable = 0x1;
constexpr uint32_t kStreaming = 0x2;
constexpr uint32_t kStatusFilled = 0x1;
constexpr uint32_t kSlots = 4;
constexpr uint32_t kSlotBytes = 0x96000;         // slot i at region 2 offset i * 0x96000
constexpr uint32_t kSlotWordsBytes = 0x1000;     // region 1
constexpr uint32_t kFrameSlotsBytes = 0x258000;  // region 2
constexpr uint32_t kRequested = 0;               // slot word
constexpr uint32_t kFilled = 1;                  // slot word

constexpr char kForcedStop[] = "Forcibly stop streaming as frontend is closed...\n";
constexpr DWORD kFrontEndMs = 20000;  // time limit of a front end's whole script

constexpr DWORD kWaitMs = 10000;  // limit of every wait for something that must happen

// A camera device built and placed by the monitor, with the VM's "Camera" value as given
// (absent when cameraValue is negative).
class CameraDevice : public ::testing::Test {
  protected:
    void Build(int64_t cameraValue = 1) {
        if (cameraValue >= 0) {
            registry.SetDword(tb::Key::Config, L"Camera", static_cast<uint32_t>(cameraValue));
        }
        monitor.Register();
        tb::LogClear();
        dev = &monitor.ConstructAndPlace("orvcamera");
        ASSERT_EQ(0, dev->constructStatus());
        tb::LogClear();
        dev->ClearIrqHistory();
    }

    CameraState& state() const { return *dev->State<CameraState>(); }
    uint32_t SlotWord(uint32_t i) const {
        return LoadWord(reinterpret_cast<const uint32_t*>(dev->Shared(1))[i]);
    }
    void SetSlotWord(uint32_t i, uint32_t value) const {
        StoreWord(reinterpret_cast<uint32_t*>(dev->Shared(1))[i], value);
    }
    uint8_t* Slot(uint32_t i) const { return dev->Shared(2) + i * kSlotBytes; }

    // Switches streaming on once a front end is current: a guest retrying its control write.
    bool StartStreaming(uint32_t control = kIrqEnable | kStreaming) {
        return tb::WaitUntil(
            [&] {
                dev->Write32(kRegControl, control);
                return (dev->Read32(kRegControl) & kStreaming) != 0;
            },
            kWaitMs);
    }

    // True when slot i holds `bytes` bytes of the front end's frame `frame`.
    bool SlotHoldsFrame(uint32_t i, uint32_t frame, uint32_t bytes) const {
        const uint8_t* slot = Slot(i);
        for (uint32_t k = 0; k < bytes; ++k) {
            if (slot[k] != FrameByte(frame, k)) {
                return false;
            }
        }
        return true;
    }

    tb::ScopedVmRegistry registry;
    tb::Monitor monitor;
    tb::Device* dev = nullptr;
};

// Runs the test in a child process of its own, under this process's VM name.
#define CAMERA_TEST_IN_CHILD() TB_RUN_IN_CHILD(tb::VmName())

}  // namespace camera_test
