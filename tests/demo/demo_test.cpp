// The demo as a reader sees it: run as its own process, its output in a file.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <string>
#include <vector>

namespace {

constexpr DWORD kDemoLimitMs = 120000;  // only ends a hung demo

// Runs monitor_demo.exe from the build directory with its standard output and error in one file;
// its exit code, or -1 when it could not be run to its end.
int RunDemo(const std::wstring& vmName, std::vector<std::string>* lines) {
    const std::wstring path = L"demo_output_" + vmName + L".txt";
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE out = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        return -1;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process = {};
    std::wstring commandLine = L"monitor_demo.exe " + vmName;
    const BOOL started = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    CloseHandle(out);
    if (!started) {
        return -1;
    }
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, kDemoLimitMs) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &code);
    } else {
        TerminateProcess(process.hProcess, 1);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::ifstream file(path.c_str());
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines->push_back(line);
    }
    file.close();
    DeleteFileW(path.c_str());
    return static_cast<int>(code);
}

// The release log is shown as it is, except that a line repeated in a row is shown once with
// its count, so the guest's console and the later devices stay in view.
TEST(Demo, ShowsARepeatedLogLineOnceWithItsCount) {
    std::vector<std::string> lines;
    ASSERT_EQ(0, RunDemo(L"Android_Demo" + std::to_wstring(GetCurrentProcessId()), &lines));
    EXPECT_NE(lines.end(), std::find(lines.begin(), lines.end(), "== destroying the devices"))
        << "the demo ran to its end";
    const std::string prefix = "orvdevices: ";
    for (size_t i = 1; i < lines.size(); ++i) {
        if (lines[i].compare(0, prefix.size(), prefix) == 0) {
            EXPECT_NE(lines[i - 1], lines[i]) << "line " << i + 1 << " repeats the one before";
        }
    }
    // The serial console's long line: 53 bytes beyond what it keeps, one line each.
    const std::string full = "orvdevices: Console character buffer is full";
    size_t at = lines.size();
    for (size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == full) {
            EXPECT_EQ(lines.size(), at) << "shown a second time at line " << i + 1;
            at = i;
        }
    }
    ASSERT_LT(at + 1, lines.size()) << "the dropped-byte line is not shown";
    EXPECT_EQ("   [the line above 53 times in a row]", lines[at + 1]);
    EXPECT_EQ(0u, lines[at + 2].find("orvdevices: GUEST: long line: ====")) << lines[at + 2];
}

}  // namespace
