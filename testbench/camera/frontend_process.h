// Starts the test camera front end (camera_frontend.exe, beside the test programs) as a real
// separate process aimed at this monitor process, and ends it if it is still running when the
// object goes: a failed test never leaves a front end behind.
#pragma once

#include <windows.h>

#include <string>

#include "testbench/dll_directory.h"

namespace camera_test {

constexpr DWORD kNoExitCode = 0xFFFFFFFFu;

class FrontEnd {
  public:
    // mode and options as camera_frontend.cpp describes them.
    explicit FrontEnd(const std::wstring& modeAndOptions) {
        std::wstring commandLine = L"\"" + tb::ExecutableDirectory() + L"camera_frontend.exe\" " +
                                   std::to_wstring(GetCurrentProcessId()) + L" " + modeAndOptions;
        STARTUPINFOW startup = {};
        startup.cb = sizeof(startup);
        PROCESS_INFORMATION info = {};
        if (CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                           &startup, &info)) {
            CloseHandle(info.hThread);
            process_ = info.hProcess;
        }
    }
    ~FrontEnd() {
        if (process_ != nullptr) {
            if (WaitForSingleObject(process_, 0) != WAIT_OBJECT_0) {
                TerminateProcess(process_, kNoExitCode);
                WaitForSingleObject(process_, 5000);
            }
            CloseHandle(process_);
        }
    }
    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;

    bool started() const { return process_ != nullptr; }

    // The exit code once the process has ended within the time limit, else kNoExitCode (the
    // process is then ended).
    DWORD Wait(DWORD timeoutMs) {
        if (process_ == nullptr) {
            return kNoExitCode;
        }
        DWORD code = kNoExitCode;
        if (WaitForSingleObject(process_, timeoutMs) == WAIT_OBJECT_0) {
            GetExitCodeProcess(process_, &code);
        } else {
            TerminateProcess(process_, kNoExitCode);
            WaitForSingleObject(process_, 5000);
        }
        return code;
    }

    // True once the process has ended, waiting up to the time limit; it is left running.
    bool Exited(DWORD timeoutMs) const {
        return process_ == nullptr || WaitForSingleObject(process_, timeoutMs) == WAIT_OBJECT_0;
    }

    // Ends the process now.
    void Kill() {
        if (process_ != nullptr) {
            TerminateProcess(process_, kNoExitCode);
            WaitForSingleObject(process_, 5000);
        }
    }

  private:
    HANDLE process_ = nullptr;
};

}  // namespace camera_test
