#include "testbench/demo_scenarios.h"

namespace demo {

void Input(tb::Monitor&, tb::Device&) {}

}  // namespace demo
