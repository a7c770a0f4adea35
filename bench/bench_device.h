// The device a benchmark measures: built and placed by a test monitor that only counts interrupt
// sets, so that the figures are the device's and not the monitor's bookkeeping.
#pragma once

#include <cstdio>

#include "testbench/monitor.h"

namespace bench {

// The device of that name, or null once a line naming what was measured says it was not built.
inline tb::Device* BuildDevice(tb::Monitor& monitor, const char* name, const char* what) {
    monitor.SetIrqRecording(tb::IrqRecording::kCountOnly);
    tb::Device& device = monitor.ConstructAndPlace(name);
    if (!device.constructed()) {
        std::printf("%s: the device was not built (%d)\n", what, device.constructStatus());
        return nullptr;
    }
    return &device;
}

}  // namespace bench
