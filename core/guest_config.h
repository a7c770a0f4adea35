// The per-VM configuration: the name of the VM this process runs and the registry keys of that VM
// below HKEY_LOCAL_MACHINE. Nothing is cached: every getter opens its key, reads one value and
// closes the key again, so a value changed while the VM runs is seen at its next read. The
// library only reads these keys; it never creates a key or writes a value.
#pragma once

#include <cstdint>
#include <string>

class GuestConfig {
  public:
    // Takes the VM name and the registry root from the library-level exports and builds the key
    // paths. Opens no key and logs nothing.
    GuestConfig();
    GuestConfig(const GuestConfig&) = delete;
    GuestConfig& operator=(const GuestConfig&) = delete;

    // The library's one configuration object, built while the library loads.
    static GuestConfig& Instance();

    const std::wstring& GetVmName() const { return vmName_; }
    const std::wstring& GetRootKey() const { return rootKey_; }
    const std::wstring& GetGuestKey() const { return guestKey_; }
    const std::wstring& GetConfigKey() const { return configKey_; }
    const std::wstring& GetFrameBufferKey() const { return frameBufferKey_; }

    // "BootParameters" of the guest key as UTF-8; empty when absent or unreadable.
    std::string GetBootParameters() const;
    // "Camera" of the config key: true only for the REG_DWORD value 1.
    bool IsCameraEnabled() const;
    // The DWORD values below give -1 when absent or not a REG_DWORD (a stored 0xFFFFFFFF reads
    // the same).
    int32_t GetGlPort() const;          // "GlPort", config key
    int32_t GetHostSensorPort() const;  // "HostSensorPort", config key
    int32_t GetGuestWidth() const;      // "GuestWidth", frame-buffer key
    int32_t GetGuestHeight() const;     // "GuestHeight", frame-buffer key
    int32_t GetDepth() const;           // "Depth", frame-buffer key

  private:
    std::wstring vmName_;          // argument 1 when it begins with "Android", else "Android"
    std::wstring rootKey_;         // the product root, no trailing backslash
    std::wstring guestKey_;        // root\Guests\<vm>
    std::wstring configKey_;       // root\Guests\<vm>\Config
    std::wstring frameBufferKey_;  // root\Guests\<vm>\FrameBuffer\0 (a subkey named "0")
};

// Reads a REG_DWORD value of the key (relative to HKEY_LOCAL_MACHINE). True when one was read;
// *out is left unchanged otherwise.
bool ReadRegistryDword(const std::wstring& keyPath, const wchar_t* valueName, uint32_t* out);
// Reads a REG_SZ or REG_EXPAND_SZ value (unexpanded) of the key, up to its first NUL, as UTF-8.
// Empty when the value is absent, of another type, not NUL-terminated or cannot be converted.
std::string ReadRegistryString(const std::wstring& keyPath, const wchar_t* valueName);
