#include "testbench/dll_directory.h"

#include <windows.h>

#include <cstdio>

namespace tb {

std::wstring ExecutableDirectory() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring dir(path, length);
    const size_t slash = dir.find_last_of(L"\\/");
    return slash == std::wstring::npos ? std::wstring() : dir.substr(0, slash + 1);
}

bool UseDllDirectory(const std::wstring& subfolder) {
    const std::wstring dir = ExecutableDirectory() + subfolder;
    if (AddDllDirectory(dir.c_str()) == nullptr) {
        std::fprintf(stderr, "test monitor: cannot add DLL directory %ls (error %lu)\n",
                     dir.c_str(), GetLastError());
        return false;
    }
    return true;
}

}  // namespace tb
