#include "testbench/framebuffer/frontend_process.h"

namespace tb {

FrontEndProcess::~FrontEndProcess() {
    if (process_ != nullptr) {
        Wait(0);
    }
}

bool FrontEndProcess::Start(const std::wstring& prefix, unsigned frames, DWORD timeoutMs,
                            const std::wstring& ackEvent) {
    const std::wstring program = ExecutableDirectory() + L"video_frontend.exe";
    std::wstring line = L"\"" + program + L"\" " + std::to_wstring(GetCurrentProcessId()) + L" \"" +
                        prefix + L"\" " + std::to_wstring(frames) + L" " +
                        std::to_wstring(timeoutMs);
    if (!ackEvent.empty()) {
        line += L" " + ackEvent;
    }
    PROCESS_INFORMATION info;
    if (!StartProcess(program, line, &info)) {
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
