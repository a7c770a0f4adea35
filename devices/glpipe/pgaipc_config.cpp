// The GL pipe device's one setting, read from the VM's Config key by the device itself.
#include <windows.h>

#include <cstdio>
#include <string>

#include "core/dev_log.h"
#include "core/exports.h"
#include "devices/glpipe/pgaipc_device.h"

namespace {

constexpr size_t kKeyPathCapacity = 255;  // wide characters, the terminator included
constexpr uint32_t kUnreadable = 0xFFFFFFFF;

// The value name as narrow text for the log lines.
std::string Narrow(const wchar_t* text) {
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (bytes <= 1) {
        return std::string();
    }
    std::string narrow(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &narrow[0], bytes, nullptr, nullptr);
    narrow.resize(static_cast<size_t>(bytes) - 1);
    return narrow;
}

}  // namespace

uint32_t PgaReadRegConfigDWORD(const wchar_t* valueName) {
    const wchar_t* vmName = OrvVMNameFromCmdArgV(1);
    const wchar_t* root = OrvRegPath();
    wchar_t keyPath[kKeyPathCapacity];
    const int length =
        std::swprintf(keyPath, kKeyPathCapacity, L"%ls\\Guests\\%ls\\Config", root, vmName);
    if (length < 0 || static_cast<size_t>(length) >= kKeyPathCapacity) {
        // A cut path could name another VM's key: the value is not read at all.
        DevLog("%s: key path for VM %S does not fit", "PgaReadRegConfigDWORD", vmName);
        return kUnreadable;
    }
    HKEY key = nullptr;
    const LONG opened = RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath, 0, KEY_QUERY_VALUE, &key);
    if (opened != ERROR_SUCCESS) {
        DevLog("RegOpenKeyEx (%S) returned error %d", keyPath, static_cast<int>(opened));
        return kUnreadable;
    }
    // The value's type plays no part: up to four bytes of any value are taken as the word.
    DWORD value = 0;
    DWORD size = sizeof(value);
    const LONG queried =
        RegQueryValueExW(key, valueName, nullptr, nullptr, reinterpret_cast<BYTE*>(&value), &size);
    RegCloseKey(key);
    if (queried == ERROR_FILE_NOT_FOUND) {
        return kUnreadable;
    }
    const std::string name = Narrow(valueName);
    if (queried != ERROR_SUCCESS) {
        DevLog("RegQueryValueEx for %s returned error %d", name.c_str(), static_cast<int>(queried));
        return kUnreadable;
    }
    DevLog("PgaReadRegConfigDWORD(%S\\%s) = %d", keyPath, name.c_str(), static_cast<int>(value));
    return value;
}
