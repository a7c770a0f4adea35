// The demo's guest driver for the camera device: not written yet.
#include "testbench/demo_scenarios.h"

namespace demo {

void Camera(tb::Monitor&, tb::Device&) {}

}  // namespace demo
