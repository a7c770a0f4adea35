#include "testbench/demo_scenarios.h"

namespace demo {

void Serial(tb::Monitor&, tb::Device&) {}

}  // namespace demo
