// Checks of a PCI device's construction that every device's tests share: what the monitor was
// left with (regions, shared RAM, the register window, the device header), and construction with
// one of the monitor's operations failing.
#pragma once

#include <initializer_list>
#include <ostream>

#include "testbench/monitor.h"

namespace tb {

// Expects regions 0 to sizes.size() - 1 declared as memory regions of those sizes and placed,
// the next one not declared, and each region from 1 on backed by shared RAM of its size with the
// description, mapped where it was placed.
void ExpectPciRegions(const Device& dev, const char* description,
                      std::initializer_list<RTGCPHYS> sizes);

// Expects the register window registered once where region 0 was placed: 0x40 bytes, flags 0x51,
// the description and the instance data as the handlers' user argument; and the device header's
// back pointer and window base.
void ExpectPciWindow(const Device& dev, const char* description);

// One monitor operation made to fail during construction (the nth call of op answers status),
// and the line the device logs for it: a format of the status, or null where the status is
// positive and counts as success. The name, where given, names the case in test names.
struct FailedStep {
    Op op;
    int nth;
    int status;
    const char* line;
    const char* name = nullptr;
};
void PrintTo(const FailedStep& step, std::ostream* os);

// Registers the records, clears the release log, makes the step's operation fail and constructs
// the device of that name (not placed).
Device& ConstructFailing(Monitor& monitor, const char* name, const FailedStep& step);

}  // namespace tb
