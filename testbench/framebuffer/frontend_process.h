// Starts the front-end process (video_frontend.exe, next to the running program) for this
// process's mirror and waits for its end.
#pragma once

#include <windows.h>

#include <string>

#include "testbench/processes.h"

namespace tb {

class FrontEndProcess {
  public:
    FrontEndProcess() = default;
    ~FrontEndProcess();
    FrontEndProcess(const FrontEndProcess&) = delete;
    FrontEndProcess& operator=(const FrontEndProcess&) = delete;

    // Starts it on this process's mirror; it saves `frames` frames as <prefix>-<n>.bmp and sets
    // the named event, if one is given, after each. Shares this process's standard handles.
    bool Start(const std::wstring& prefix, unsigned frames, DWORD timeoutMs,
               const std::wstring& ackEvent = L"");
    // Waits for its end; its exit code, or -1 when it has not ended within the time limit (it
    // is then ended).
    int Wait(DWORD timeoutMs);

  private:
    HANDLE process_ = nullptr;
};

}  // namespace tb
