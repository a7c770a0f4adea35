// The demo's guest driver for the video device: not written yet.
#include "testbench/demo_scenarios.h"

namespace demo {

void Video(tb::Monitor&, tb::Device&) {}

}  // namespace demo
