// Tests that need a process of their own: fresh library statics, or a monitor command line other
// than the test process's. The test runs its own body again in a child process started with the
// command line it chooses; the parent checks that the child passed.
//
//   TEST(CommandLine, ProgramAloneMeansAndroid) {
//       TB_RUN_IN_CHILD(L"");  // the child's command line is the program alone
//       ... runs only in the child ...
//   }
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <string>

namespace tb {

// True in a process started by the test runner's own launch or by RunCurrentTestInChild.
bool InTestChild();
// True in a child started for one test by RunCurrentTestInChild.
bool InScenarioChild();
// Runs the current test in a child whose command line is the program followed by args; the
// child's exit code (0: passed).
int RunCurrentTestInChild(const std::wstring& args);
// The same under a time limit: a child still running after timeoutMs is ended, and the answer is
// kChildTimedOut.
constexpr int kChildTimedOut = 95;
int RunCurrentTestInChild(const std::wstring& args, DWORD timeoutMs);
// Steps of a test program's own around the run, in the process that runs the tests: beforeRun
// once GoogleTest has read its flags, afterRun with the run's result, answering the exit code.
struct TestMainHooks {
    void (*beforeRun)();
    int (*afterRun)(int result);
};
// The runner's entry: relaunches the process with argument 1 set to a VM name of its own
// (Android_<process id>) unless it is such a child already, then runs the tests.
int TestMain(int argc, char** argv, const TestMainHooks* hooks = nullptr);

}  // namespace tb

#define TB_RUN_IN_CHILD(args)                                \
    do {                                                     \
        if (!::tb::InScenarioChild()) {                      \
            ASSERT_EQ(0, ::tb::RunCurrentTestInChild(args)); \
            return;                                          \
        }                                                    \
    } while (0)
