// Per-VM registry values for tests, under HKEY_LOCAL_MACHINE in Wine's registry. Every test
// process runs under a VM name of its own, so tests in parallel processes never share a key.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tb {

// The VM name the library sees in this process: argument 1 when it begins with "Android".
std::wstring VmName();

enum class Key { Root, Guest, Config, FrameBuffer };
// The key path below HKEY_LOCAL_MACHINE, as the library builds it.
std::wstring KeyPath(Key key);

// Deletes this VM's keys when made and again when destroyed, so each test starts from none.
class ScopedVmRegistry {
  public:
    ScopedVmRegistry();
    ~ScopedVmRegistry();
    ScopedVmRegistry(const ScopedVmRegistry&) = delete;
    ScopedVmRegistry& operator=(const ScopedVmRegistry&) = delete;

    void SetDword(Key key, const wchar_t* name, uint32_t value);
    void SetQword(Key key, const wchar_t* name, uint64_t value);
    // A string value with its terminating NUL, of type REG_SZ or REG_EXPAND_SZ.
    void SetString(Key key, const wchar_t* name, const std::wstring& text, DWORD type = REG_SZ);
    // Raw data of any type and byte count, stored exactly as given (odd counts, strings without
    // their NUL, multi-strings, ...).
    void SetRaw(Key key, const wchar_t* name, DWORD type, const void* data, DWORD bytes);
    void Delete(Key key, const wchar_t* name);
};

}  // namespace tb
