#include "testbench/dll_directory.h"

#include <windows.h>

#include <cstdio>

namespace tb {

bool UseDllDirectory(const std::wstring& subfolder) {
    const std::wstring dir = ExecutableDirectory() + subfolder;
    if (AddDllDirectory(dir.c_str()) == nullptr) {
        std::fprintf(stderr, "test monitor: cannot add DLL directory %ls (error %lu)\n",
                     dir.c_str(), GetLastError());
        return false;
    }
    return true;
}

namespace {

std::wstring CurrentDirectory() {
    wchar_t dir[MAX_PATH];
    const DWORD length = GetCurrentDirectoryW(MAX_PATH, dir);
    return length > 0 && length < MAX_PATH ? std::wstring(dir, length) : std::wstring();
}

std::wstring PathVariable() {
    std::wstring value(32767, L'\0');
    const DWORD length = GetEnvironmentVariableW(L"PATH", &value[0], 32767);
    value.resize(length < 32767 ? length : 0);
    return value;
}

bool Step(bool done, const char* what, const std::wstring& path) {
    if (!done) {
        std::fprintf(stderr, "test monitor: cannot %s %ls (error %lu)\n", what, path.c_str(),
                     GetLastError());
    }
    return done;
}

}  // namespace

PlantedDll::PlantedDll(const std::wstring& subfolder, const std::wstring& fileName)
    : previousDirectory_(CurrentDirectory()), previousPath_(PathVariable()) {
    wchar_t temp[MAX_PATH];
    if (!Step(GetTempPathW(MAX_PATH, temp) != 0, "find", L"the temporary folder")) {
        return;
    }
    folder_ = std::wstring(temp) + L"planted-" + std::to_wstring(GetCurrentProcessId());
    file_ = folder_ + L"\\" + fileName;
    const std::wstring source = ExecutableDirectory() + subfolder + L"\\" + fileName;
    planted_ =
        Step(CreateDirectoryW(folder_.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS,
             "create", folder_) &&
        Step(CopyFileW(source.c_str(), file_.c_str(), FALSE), "copy", source) &&
        Step(SetCurrentDirectoryW(folder_.c_str()), "enter", folder_) &&
        Step(SetEnvironmentVariableW(L"PATH", folder_.c_str()), "set PATH to", folder_);
}

PlantedDll::~PlantedDll() {
    SetEnvironmentVariableW(L"PATH", previousPath_.empty() ? nullptr : previousPath_.c_str());
    if (!previousDirectory_.empty()) {
        SetCurrentDirectoryW(previousDirectory_.c_str());
    }
    if (!file_.empty()) {
        DeleteFileW(file_.c_str());
        RemoveDirectoryW(folder_.c_str());
    }
}

}  // namespace tb
