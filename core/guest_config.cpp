#include "core/guest_config.h"

#include <windows.h>

#include <cwchar>
#include <memory>
#include <new>

#include "core/exports.h"

namespace {

// Keys are opened for reading only. The library never writes them, and a monitor that runs
// without elevation may read HKEY_LOCAL_MACHINE but not write it: asking for write access there
// would fail the open and make every value read as absent.
constexpr REGSAM kKeyAccess = KEY_READ;  // 0x20019, default registry view

constexpr int32_t kAbsent = -1;

// A key handle that lives within one read.
class OpenKey {
  public:
    explicit OpenKey(const std::wstring& path) {
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, kKeyAccess, &handle_) !=
            ERROR_SUCCESS) {
            handle_ = nullptr;
        }
    }
    ~OpenKey() {
        if (handle_ != nullptr) {
            RegCloseKey(handle_);
        }
    }
    OpenKey(const OpenKey&) = delete;
    OpenKey& operator=(const OpenKey&) = delete;

    HKEY get() const { return handle_; }

  private:
    HKEY handle_ = nullptr;
};

bool IsStringType(DWORD type) {
    return type == REG_SZ || type == REG_EXPAND_SZ;
}

int32_t DwordOrAbsent(const std::wstring& keyPath, const wchar_t* valueName) {
    uint32_t value = 0;
    if (!ReadRegistryDword(keyPath, valueName, &value)) {
        return kAbsent;
    }
    return static_cast<int32_t>(value);
}

// UTF-16 text to UTF-8; empty when the conversion fails.
std::string ToUtf8(const wchar_t* text, size_t chars) {
    if (chars == 0) {
        return std::string();
    }
    const int length = static_cast<int>(chars);  // at most 0x7fffffff: from a DWORD byte count
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, text, length, nullptr, 0, nullptr, nullptr);
    if (bytes <= 0) {
        return std::string();
    }
    std::string utf8(static_cast<size_t>(bytes), '\0');
    if (WideCharToMultiByte(CP_UTF8, 0, text, length, &utf8[0], bytes, nullptr, nullptr) != bytes) {
        return std::string();
    }
    return utf8;
}

}  // namespace

bool ReadRegistryDword(const std::wstring& keyPath, const wchar_t* valueName, uint32_t* out) {
    OpenKey key(keyPath);
    if (key.get() == nullptr) {
        return false;
    }
    // A zeroed local: a REG_DWORD stored with fewer than four bytes reads zero-extended, and the
    // caller's output is touched only on success. Longer data makes the query fail.
    uint32_t value = 0;
    DWORD type = REG_NONE;
    DWORD size = sizeof(value);
    if (RegQueryValueExW(key.get(), valueName, nullptr, &type, reinterpret_cast<BYTE*>(&value),
                         &size) != ERROR_SUCCESS ||
        type != REG_DWORD) {
        return false;
    }
    *out = value;
    return true;
}

std::string ReadRegistryString(const std::wstring& keyPath, const wchar_t* valueName) {
    OpenKey key(keyPath);
    if (key.get() == nullptr) {
        return std::string();
    }
    DWORD type = REG_NONE;
    DWORD bytes = 0;
    if (RegQueryValueExW(key.get(), valueName, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS ||
        !IsStringType(type)) {
        return std::string();
    }
    // Whole characters only, at least one; an odd byte count no longer fits and fails the second
    // query. n is at most 0x7fffffff, so the capacity 2n still fits a DWORD.
    const size_t chars = bytes / sizeof(wchar_t) > 0 ? bytes / sizeof(wchar_t) : 1;
    std::unique_ptr<wchar_t[]> buffer(new (std::nothrow) wchar_t[chars]());
    if (!buffer) {
        return std::string();
    }
    const DWORD capacity = static_cast<DWORD>(chars * sizeof(wchar_t));
    DWORD size = capacity;
    if (RegQueryValueExW(key.get(), valueName, nullptr, &type,
                         reinterpret_cast<BYTE*>(buffer.get()), &size) != ERROR_SUCCESS ||
        !IsStringType(type)) {
        return std::string();
    }
    // The value may have changed between the two queries: trust only a size that fits the
    // buffer and is made of whole characters.
    if (size > capacity || size % sizeof(wchar_t) != 0) {
        return std::string();
    }
    const size_t stored = size / sizeof(wchar_t);
    if (stored == 0) {
        return std::string();
    }
    if (buffer[stored - 1] != L'\0') {
        return std::string();  // not terminated: refused rather than guessed at
    }
    try {
        return ToUtf8(buffer.get(), std::wcslen(buffer.get()));
    } catch (const std::bad_alloc&) {
        return std::string();  // a text too long to hold reads as absent
    }
}

GuestConfig::GuestConfig() : vmName_(OrvVMNameFromCmdArgV(1)), rootKey_(OrvRegPath()) {
    guestKey_ = rootKey_ + L"\\Guests\\" + vmName_;
    frameBufferKey_ = guestKey_ + L"\\FrameBuffer\\0";
    configKey_ = guestKey_ + L"\\Config";
}

std::string GuestConfig::GetBootParameters() const {
    return ReadRegistryString(guestKey_, L"BootParameters");
}

bool GuestConfig::IsCameraEnabled() const {
    uint32_t value = 0;
    return ReadRegistryDword(configKey_, L"Camera", &value) && value == 1;
}

int32_t GuestConfig::GetGlPort() const {
    return DwordOrAbsent(configKey_, L"GlPort");
}

int32_t GuestConfig::GetHostSensorPort() const {
    return DwordOrAbsent(configKey_, L"HostSensorPort");
}

int32_t GuestConfig::GetGuestWidth() const {
    return DwordOrAbsent(frameBufferKey_, L"GuestWidth");
}

int32_t GuestConfig::GetGuestHeight() const {
    return DwordOrAbsent(frameBufferKey_, L"GuestHeight");
}

int32_t GuestConfig::GetDepth() const {
    return DwordOrAbsent(frameBufferKey_, L"Depth");
}
