#include "testbench/framebuffer/frontend_process.h"

namespace tb {

std::wstring ProgramDirectory() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring directory(path, length);
    return directory.substr(0, directory.find_last_of(L"\\/") + 1);
}

FrontEndProcess::~FrontEndProcess() {
    if (process_ != nullptr) {
        Wait(0);
    }
}

bool FrontEndProcess::Start(const std::wstring& prefix, unsigned frames, DWORD timeoutMs,
                            const std::wstring& ackEvent) {
    const std::wstring program = ProgramDirectory() + L"video_frontend.exe";
    std::wstring line = L"\"" + program + L"\" " + std::to_wstring(GetCurrentProcessId()) + L" \"" +
                        prefix + L"\" " + std::to_wstring(frames) + L" " +
                        std::to_wstring(timeoutMs);
    if (!ackEvent.empty()) {
        line += L" " + ackEvent;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION info = {};
    if (!CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                        &startup, &info)) {
        return false;
    }
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    return true;
}

int FrontEndProcess::Wait(DWORD timeoutMs) {
    if (process_ == nullptr) {
        return -1;
    }
    int result = -1;
    if (WaitForSingleObject(process_, timeoutMs) == WAIT_OBJECT_0) {
        DWORD code = 0;
        GetExitCodeProcess(process_, &code);
        result = static_cast<int>(code);
    } else {
        TerminateProcess(process_, 255);
        WaitForSingleObject(process_, INFINITE);
    }
    CloseHandle(process_);
    process_ = nullptr;
    return result;
}

}  // namespace tb
