/*
 * Starts the test program again as a child and passes its exit code back, with environment
 * variables telling each process its role. A plain start goes through TestMain, which relaunches
 * the program once; a test in that child may start another one limited to itself. Both launches
 * share Run, whose children inherit the variables from this process's environment.
 */
#include "testbench/child_process.h"

#include <windows.h>

#include <shellapi.h>

#include <cstdlib>
#include <string>

#include "testbench/processes.h"

namespace tb {

namespace {

const wchar_t kChildVar[] = L"TB_CHILD";
const wchar_t kScenarioVar[] = L"TB_SCENARIO";

// With no buffer the call returns the length needed, terminator included, so even an empty
// variable counts as set.
bool HasEnv(const wchar_t* name) {
    return GetEnvironmentVariableW(name, nullptr, 0) != 0;
}

// An empty argument becomes a pair of quotes so that it keeps its place; a b"c becomes "a b\"c".
std::wstring Quote(const std::wstring& arg) {
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) {
        return arg;
    }
    std::wstring quoted = L"\"";
    for (wchar_t c : arg) {
        if (c == L'"') {
            quoted += L'\\';
        }
        quoted += c;
    }
    return quoted + L"\"";
}

// Starts the program with the command line, the environment extended by the variables given,
// and waits for its exit code.
int Run(const std::wstring& commandLine, const wchar_t* const* vars, const wchar_t* const* values,
        int count, DWORD timeoutMs = INFINITE) {
    for (int i = 0; i < count; ++i) {
        SetEnvironmentVariableW(vars[i], values[i]);
    }
    PROCESS_INFORMATION process;
    const bool started = StartProcess(ProgramPath(), commandLine, &process);
    for (int i = 0; i < count; ++i) {
        SetEnvironmentVariableW(vars[i], nullptr);
    }
    if (!started) {
        return 97;
    }
    // Stays 96 if the exit code cannot be read; like 97 above it is not 0, so the caller sees a
    // failure.
    DWORD code = 96;
    if (WaitForSingleObject(process.hProcess, timeoutMs) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, kChildTimedOut);
        // TerminateProcess only begins the ending, so this waits until the child is gone.
        WaitForSingleObject(process.hProcess, INFINITE);
        code = kChildTimedOut;
    } else {
        GetExitCodeProcess(process.hProcess, &code);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    return static_cast<int>(code);
}

}  // namespace

bool InTestChild() {
    return HasEnv(kChildVar);
}
bool InScenarioChild() {
    return HasEnv(kScenarioVar);
}

int RunCurrentTestInChild(const std::wstring& args) {
    return RunCurrentTestInChild(args, INFINITE);
}

int RunCurrentTestInChild(const std::wstring& args, DWORD timeoutMs) {
    const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string name = std::string(info->test_suite_name()) + "." + info->name();
    const std::wstring filter(name.begin(), name.end());
    std::wstring line = Quote(ProgramPath());
    if (!args.empty()) {
        line += L" " + args;
    }
    const wchar_t* vars[] = {kChildVar, kScenarioVar, L"GTEST_FILTER"};
    // TB_CHILD keeps the child's TestMain from relaunching with another command line; TB_SCENARIO
    // lets TB_RUN_IN_CHILD fall through to the test body instead of starting yet another child.
    const wchar_t* values[] = {L"1", L"1", filter.c_str()};
    return Run(line, vars, values, 3, timeoutMs);
}

int TestMain(int argc, char** argv, const TestMainHooks* hooks) {
    if (!InTestChild()) {
        // Argument 1 of the monitor's command line names the VM; give this run a name of its own.
        int wargc = 0;
        wchar_t** wargv = CommandLineToArgvW(GetCommandLineW(), &wargc);
        std::wstring line =
            Quote(ProgramPath()) + L" Android_" + std::to_wstring(GetCurrentProcessId());
        // Starts at 1, the program being in the line already: tests.exe --x becomes tests.exe
        // Android_1234 --x when this process is 1234.
        for (int i = 1; i < wargc; ++i) {
            line += L" " + Quote(wargv[i]);
        }
        LocalFree(wargv);
        const wchar_t* vars[] = {kChildVar};
        const wchar_t* values[] = {L"1"};
        return Run(line, vars, values, 1);
    }
    ::testing::InitGoogleTest(&argc, argv);
    if (hooks != nullptr && hooks->beforeRun != nullptr) {
        hooks->beforeRun();
    }
    const int result = RUN_ALL_TESTS();
    if (hooks != nullptr && hooks->afterRun != nullptr) {
        return hooks->afterRun(result);
    }
    return result;
}

}  // namespace tb
