// The running program's own path, and starting another program that shares this process's
// standard handles. Kept to this header so that the front end's client library uses it without
// linking the test monitor.
#pragma once

#include <windows.h>

#include <tlhelp32.h>

#include <set>
#include <string>

namespace tb {

// The ids of this process's threads now: a thread the library starts is the one that a later
// call finds and an earlier one did not.
inline std::set<DWORD> ThreadsOfThisProcess() {
    std::set<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) {
        return ids;
    }
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) {
            ids.insert(entry.th32ThreadID);
        }
    }
    CloseHandle(snapshot);
    return ids;
}

// The full path of this process's executable.
inline std::wstring ProgramPath() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    return std::wstring(path, length);
}

// The folder of this process's executable, with a trailing backslash.
inline std::wstring ExecutableDirectory() {
    const std::wstring path = ProgramPath();
    const size_t slash = path.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1);
}

// Starts the program with the command line (its first word the program, quoted as needed),
// handing it this process's standard input, output and error. False when it cannot be started.
inline bool StartProcess(const std::wstring& program, std::wstring commandLine,
                         PROCESS_INFORMATION* process) {
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    *process = {};
    return CreateProcessW(program.c_str(), &commandLine[0], nullptr, nullptr, TRUE, 0, nullptr,
                          nullptr, &startup, process) != FALSE;
}

}  // namespace tb
