// What the input device's tests share: the export, a constructed and placed device with its log
// and interrupt history cleared, and the guest's and host's views of the ring.
//
// The tests state the guest's interface in its own numbers, not through the device's header, so
// that a changed constant there fails them. The register window: 0x00 control (bit 0 enables
// the interrupt), 0x04 status (bit 0: messages pending), 0x08 and 0x0c the ring's dimensions
// (256 each), 0x10 producer, 0x14 consumer, 0x18 GL port, 0x1c host sensor port, 0x20 VM number.
// Region 1 is the ring, 0x10000 bytes: 256 slots of 256 bytes; region 2 the boot parameters,
// 0x1000 bytes.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "core/guest_word.h"
#include "devices/input/input_device.h"
#include "testbench/monitor.h"
#include "testbench/release_log.h"

namespace input_test {

using Lines = std::vector<std::string>;
using EnqueueFn = bool(__cdecl*)(const void*, int32_t);

constexpr char kNotStarted[] = "Input Device not yet started or already stopped.\n";
constexpr char kRingFull[] = "Cannot enqueue input message: ring buffer is full. buf = %p len = %d";
constexpr char kNegativeFree[] =
    "Cannot enqueue input message: free slot count is negative. prod = %d cons = %d\n";
constexpr char kBadLength[] = "Cannot enqueue input message of length %d";

inline EnqueueFn Enqueue() {
    static const EnqueueFn fn = tb::Library::Get().Export<EnqueueFn>("InputEnqueueMessage");
    return fn;
}

// The device as the monitor builds it before the guest runs; the registration lines, the
// constructor's line and any interrupt set calls up to here are cleared.
class InputDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        monitor.Register();
        tb::LogClear();
        dev = &monitor.ConstructAndPlace("orvinput");
        ASSERT_EQ(0, dev->constructStatus());
        tb::LogClear();
        dev->ClearIrqHistory();
    }

    InputState& state() const { return *dev->State<InputState>(); }
    uint8_t* ring() const { return dev->Shared(1); }
    uint8_t* slot(uint32_t index) const { return ring() + (index % 256) * 256; }
    bool Send(const void* message, int32_t length) const { return Enqueue()(message, length); }
    bool Send(const std::string& text) const {
        return Send(text.data(), static_cast<int32_t>(text.size()));
    }

    tb::Monitor monitor;
    tb::Device* dev = nullptr;
};

}  // namespace input_test
