// The demo's guest driver for the glpipe device: not written yet.
#include "testbench/demo_scenarios.h"

namespace demo {

void GlPipe(tb::Monitor&, tb::Device&) {}

}  // namespace demo
