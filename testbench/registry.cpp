/*
 * Builds the registry paths of the VM this process runs as, and writes, deletes and clears values
 * under them. KeyPath derives a path from VmName, which parses the command line anew on each call,
 * so the setters, Delete and the cleanup in the constructor and destructor agree on one guest key
 * without sharing state. The typed setters go through SetValue, which creates a missing key;
 * SetRaw prefers the native call. A write that fails ends the process with code 98, while
 * deletions ignore their result.
 */
#include "testbench/registry.h"

#include <shellapi.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>

namespace tb {

namespace {

const wchar_t kRoot[] = L"Software\\Orvanta";

// Exits the process rather than failing one test, so that nothing goes on to run against settings
// that were not written.
void Check(LSTATUS status, const char* what) {
    if (status != ERROR_SUCCESS) {
        std::fprintf(stderr, "test registry: %s failed: %ld\n", what, static_cast<long>(status));
        std::exit(98);
    }
}

void SetValue(Key key, const wchar_t* name, DWORD type, const void* data, DWORD bytes) {
    HKEY handle = nullptr;
    // Creates the key with its missing parents, or opens it when it exists, so values can be set
    // in any order on an empty tree.
    Check(RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyPath(key).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                          nullptr, &handle, nullptr),
          "RegCreateKeyExW");
    Check(RegSetValueExW(handle, name, 0, type, static_cast<const BYTE*>(data), bytes),
          "RegSetValueExW");
    RegCloseKey(handle);
}

}  // namespace

std::wstring VmName() {
    int argc = 0;
    wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::wstring name = L"Android";
    // Android_5 is taken as the name; a missing argument, or one such as --list, leaves the
    // default. An argument shorter than seven characters compares unequal.
    if (argv != nullptr && argc > 1 && std::wstring(argv[1]).compare(0, 7, L"Android") == 0) {
        name = argv[1];
    }
    // The argument array is one block from the system; the name was copied out of it above.
    LocalFree(argv);
    return name;
}

// With the name Android_5, Config gives Software\Orvanta\Guests\Android_5\Config. Root is the one
// path without the VM name in it.
std::wstring KeyPath(Key key) {
    const std::wstring guest = std::wstring(kRoot) + L"\\Guests\\" + VmName();
    switch (key) {
        case Key::Root:
            return kRoot;
        case Key::Guest:
            return guest;
        case Key::Config:
            return guest + L"\\Config";
        case Key::FrameBuffer:
            return guest + L"\\FrameBuffer\\0";
    }
    return guest;
}

ScopedVmRegistry::ScopedVmRegistry() {
    // Removes the guest key with its values and subkeys, Config and FrameBuffer included. The
    // result is ignored because the key is often not there yet.
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, KeyPath(Key::Guest).c_str());
}
ScopedVmRegistry::~ScopedVmRegistry() {
    RegDeleteTreeW(HKEY_LOCAL_MACHINE, KeyPath(Key::Guest).c_str());
}

void ScopedVmRegistry::SetDword(Key key, const wchar_t* name, uint32_t value) {
    SetValue(key, name, REG_DWORD, &value, sizeof(value));
}

void ScopedVmRegistry::SetQword(Key key, const wchar_t* name, uint64_t value) {
    SetValue(key, name, REG_QWORD, &value, sizeof(value));
}

void ScopedVmRegistry::SetString(Key key, const wchar_t* name, const std::wstring& text,
                                 DWORD type) {
    // The byte count includes the NUL: two characters take (2 + 1) * 2 = 6 bytes, and an empty
    // text still stores 2.
    SetValue(key, name, type, text.c_str(),
             static_cast<DWORD>((text.size() + 1) * sizeof(wchar_t)));
}

void ScopedVmRegistry::SetRaw(Key key, const wchar_t* name, DWORD type, const void* data,
                              DWORD bytes) {
    // The native call stores the bytes as given. RegSetValueExW here would complete string data
    // that lacks its terminating NUL, which a real registry keeps as it was written.
    struct CountedString {
        // The native call takes both lengths in bytes, not characters.
        USHORT length;
        USHORT maximumLength;
        const wchar_t* buffer;
    };
    using SetValueKey = LONG(NTAPI*)(HANDLE, CountedString*, ULONG, ULONG, const void*, ULONG);
    const auto setValueKey = reinterpret_cast<SetValueKey>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtSetValueKey")));
    if (setValueKey == nullptr) {
        SetValue(key, name, type, data, bytes);
        return;
    }
    HKEY handle = nullptr;
    Check(RegCreateKeyExW(HKEY_LOCAL_MACHINE, KeyPath(key).c_str(), 0, nullptr, 0, KEY_SET_VALUE,
                          nullptr, &handle, nullptr),
          "RegCreateKeyExW");
    // The name's NUL is not counted: a name of 5 characters gives 10 bytes.
    const USHORT nameBytes = static_cast<USHORT>(std::wcslen(name) * sizeof(wchar_t));
    CountedString counted = {nameBytes, nameBytes, name};
    const LONG status = setValueKey(handle, &counted, 0, type, data, bytes);
    RegCloseKey(handle);
    if (status != 0) {
        std::fprintf(stderr, "test registry: NtSetValueKey failed: %ld\n", status);
        std::exit(98);
    }
}

void ScopedVmRegistry::Delete(Key key, const wchar_t* name) {
    HKEY handle = nullptr;
    // Opens the key without creating it, so deleting from a missing key leaves no empty key
    // behind.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, KeyPath(key).c_str(), 0, KEY_ALL_ACCESS, &handle) ==
        ERROR_SUCCESS) {
        RegDeleteValueW(handle, name);
        RegCloseKey(handle);
    }
}

}  // namespace tb
