// The demo's guest driver for the audio device: not written yet.
#include "testbench/demo_scenarios.h"

namespace demo {

void Audio(tb::Monitor&, tb::Device&) {}

}  // namespace demo
