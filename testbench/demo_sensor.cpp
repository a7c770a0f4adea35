// The demo's guest driver for the sensor device: not written yet.
#include "testbench/demo_scenarios.h"

namespace demo {

void Sensor(tb::Monitor&, tb::Device&) {}

}  // namespace demo
