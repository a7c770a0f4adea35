// What the demo does with each device once the monitor has constructed and placed it: a small
// scripted guest driver of its own per device.
#pragma once

#include "testbench/monitor.h"

namespace demo {

using Scenario = void (*)(tb::Monitor& monitor, tb::Device& device);

// The scenario for a device name, or null when the demo has none for it.
Scenario ScenarioFor(const char* deviceName);

// One scenario per built device, each in its own demo_<device>.cpp.
void Serial(tb::Monitor& monitor, tb::Device& device);
void Input(tb::Monitor& monitor, tb::Device& device);
void Video(tb::Monitor& monitor, tb::Device& device);
void GlPipe(tb::Monitor& monitor, tb::Device& device);
void Audio(tb::Monitor& monitor, tb::Device& device);
void Camera(tb::Monitor& monitor, tb::Device& device);
void Sensor(tb::Monitor& monitor, tb::Device& device);

}  // namespace demo
