// Each teardown scenario ends its process's library for good, so it runs in a child of its own.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <ios>

#include "testbench/child_process.h"

namespace teardown_test {

// True in the child, where the scenario runs. In the test's own process it runs the test in a
// child under the time limit, checks that the child passed, and answers false.
inline bool InScenario(DWORD timeoutMs) {
    if (tb::InScenarioChild()) {
        return true;
    }
    const int code = tb::RunCurrentTestInChild(tb::VmName(), timeoutMs);
    EXPECT_EQ(0, code) << "the child faulted (0x" << std::hex << code
                       << " with 0xC0000005 for an access fault), failed (1, 3) or hung ("
                       << std::dec << tb::kChildTimedOut << ")";
    return false;
}

}  // namespace teardown_test
