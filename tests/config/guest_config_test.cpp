// The per-VM configuration, read through its own object over this test process's VM keys. Each
// test starts and ends with no keys of this VM (ScopedVmRegistry).
#include <windows.h>

#include <sddl.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "core/guest_config.h"
#include "testbench/child_process.h"
#include "testbench/registry.h"

namespace {

using tb::Key;

const std::wstring kRoot = L"Software\\Orvanta";

class Config : public ::testing::Test {
  protected:
    tb::ScopedVmRegistry registry;
    GuestConfig config;
};

TEST_F(Config, NamesThisProcessesVmAndItsFourKeys) {
    // The runner started this process with argument 1 "Android_<its own process id>".
    const std::wstring vm = tb::VmName();
    ASSERT_EQ(0u, vm.rfind(L"Android_", 0));
    ASSERT_GT(vm.size(), 8u);
    EXPECT_EQ(std::wstring::npos, vm.find_first_not_of(L"0123456789", 8));
    EXPECT_EQ(vm, config.GetVmName());
    EXPECT_EQ(kRoot, config.GetRootKey());
    EXPECT_EQ(kRoot + L"\\Guests\\" + vm, config.GetGuestKey());
    EXPECT_EQ(kRoot + L"\\Guests\\" + vm + L"\\Config", config.GetConfigKey());
    EXPECT_EQ(kRoot + L"\\Guests\\" + vm + L"\\FrameBuffer\\0", config.GetFrameBufferKey());
    // The test registry writes the same keys.
    EXPECT_EQ(tb::KeyPath(Key::Guest), config.GetGuestKey());
    EXPECT_EQ(tb::KeyPath(Key::Config), config.GetConfigKey());
    EXPECT_EQ(tb::KeyPath(Key::FrameBuffer), config.GetFrameBufferKey());
}

TEST(ConfigDefaultName, ProgramAloneUsesAndroid) {
    TB_RUN_IN_CHILD(L"");
    // Other processes may run as "Android" too: names only, no registry values here.
    GuestConfig config;
    EXPECT_EQ(L"Android", config.GetVmName());
    EXPECT_EQ(kRoot + L"\\Guests\\Android", config.GetGuestKey());
    EXPECT_EQ(kRoot + L"\\Guests\\Android\\Config", config.GetConfigKey());
    EXPECT_EQ(kRoot + L"\\Guests\\Android\\FrameBuffer\\0", config.GetFrameBufferKey());
}

// How a case stores its value before the getter runs.
enum class Store { NoKey, OtherValue, Dword, Qword, String, BigEndian, Binary };

struct DwordCase {
    const char* label;
    const char* getter;
    Key key;
    const wchar_t* name;
    Store store;
    uint32_t value;
    int64_t expected;
};

void PrintTo(const DwordCase& c, std::ostream* os) {
    *os << c.label;
}

int64_t Read(const GuestConfig& config, const std::string& getter) {
    if (getter == "GlPort")
        return config.GetGlPort();
    if (getter == "HostSensorPort")
        return config.GetHostSensorPort();
    if (getter == "GuestWidth")
        return config.GetGuestWidth();
    if (getter == "GuestHeight")
        return config.GetGuestHeight();
    if (getter == "Depth")
        return config.GetDepth();
    if (getter == "Camera")
        return config.IsCameraEnabled() ? 1 : 0;
    ADD_FAILURE() << "no getter " << getter;
    return 0;
}

class DwordValue : public Config, public ::testing::WithParamInterface<DwordCase> {};

TEST_P(DwordValue, ReadsOnlyARegDwordOfItsOwnKey) {
    const DwordCase& c = GetParam();
    const uint32_t v = c.value;
    switch (c.store) {
        case Store::NoKey:
            break;
        case Store::OtherValue:
            registry.SetDword(c.key, L"Unrelated", v);
            break;
        case Store::Dword:
            registry.SetDword(c.key, c.name, v);
            break;
        case Store::Qword:
            registry.SetQword(c.key, c.name, v);
            break;
        case Store::String:
            registry.SetString(c.key, c.name, std::to_wstring(v));
            break;
        case Store::BigEndian:
            registry.SetRaw(c.key, c.name, REG_DWORD_BIG_ENDIAN, &v, sizeof(v));
            break;
        case Store::Binary:
            registry.SetRaw(c.key, c.name, REG_BINARY, &v, sizeof(v));
            break;
    }
    EXPECT_EQ(c.expected, Read(config, c.getter));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DwordValue,
    ::testing::Values(
        DwordCase{"GlPortNoKey", "GlPort", Key::Config, L"GlPort", Store::NoKey, 0, -1},
        DwordCase{"GlPortNoValue", "GlPort", Key::Config, L"GlPort", Store::OtherValue, 7, -1},
        DwordCase{"GlPort", "GlPort", Key::Config, L"GlPort", Store::Dword, 22468, 22468},
        DwordCase{"GlPortIsSigned", "GlPort", Key::Config, L"GlPort", Store::Dword, 0x80000000u,
                  INT32_MIN},
        DwordCase{"GlPortInGuestKey", "GlPort", Key::Guest, L"GlPort", Store::Dword, 5, -1},
        DwordCase{"HostSensorPortNoKey", "HostSensorPort", Key::Config, L"HostSensorPort",
                  Store::NoKey, 0, -1},
        DwordCase{"HostSensorPortZero", "HostSensorPort", Key::Config, L"HostSensorPort",
                  Store::Dword, 0, 0},
        DwordCase{"HostSensorPort", "HostSensorPort", Key::Config, L"HostSensorPort", Store::Dword,
                  22470, 22470},
        DwordCase{"GuestWidth", "GuestWidth", Key::FrameBuffer, L"GuestWidth", Store::Dword, 1280,
                  1280},
        DwordCase{"GuestWidthNoKey", "GuestWidth", Key::FrameBuffer, L"GuestWidth", Store::NoKey, 0,
                  -1},
        DwordCase{"GuestWidthInConfigKey", "GuestWidth", Key::Config, L"GuestWidth", Store::Dword,
                  1280, -1},
        DwordCase{"GuestWidthQword", "GuestWidth", Key::FrameBuffer, L"GuestWidth", Store::Qword,
                  1280, -1},
        DwordCase{"GuestWidthString", "GuestWidth", Key::FrameBuffer, L"GuestWidth", Store::String,
                  1280, -1},
        DwordCase{"GuestWidthBigEndian", "GuestWidth", Key::FrameBuffer, L"GuestWidth",
                  Store::BigEndian, 1280, -1},
        DwordCase{"GuestWidthBinary", "GuestWidth", Key::FrameBuffer, L"GuestWidth", Store::Binary,
                  1280, -1},
        DwordCase{"GuestHeight", "GuestHeight", Key::FrameBuffer, L"GuestHeight", Store::Dword, 720,
                  720},
        DwordCase{"GuestHeightNoValue", "GuestHeight", Key::FrameBuffer, L"GuestHeight",
                  Store::OtherValue, 720, -1},
        DwordCase{"Depth", "Depth", Key::FrameBuffer, L"Depth", Store::Dword, 32, 32},
        DwordCase{"DepthAllOnesReadsAsAbsent", "Depth", Key::FrameBuffer, L"Depth", Store::Dword,
                  0xFFFFFFFFu, -1},
        DwordCase{"CameraOne", "Camera", Key::Config, L"Camera", Store::Dword, 1, 1},
        DwordCase{"CameraZero", "Camera", Key::Config, L"Camera", Store::Dword, 0, 0},
        DwordCase{"CameraTwo", "Camera", Key::Config, L"Camera", Store::Dword, 2, 0},
        DwordCase{"CameraAllOnes", "Camera", Key::Config, L"Camera", Store::Dword, 0xFFFFFFFFu, 0},
        DwordCase{"CameraOneAsString", "Camera", Key::Config, L"Camera", Store::String, 1, 0},
        DwordCase{"CameraOneAsQword", "Camera", Key::Config, L"Camera", Store::Qword, 1, 0},
        DwordCase{"CameraNoKey", "Camera", Key::Config, L"Camera", Store::NoKey, 0, 0},
        DwordCase{"CameraInFrameBufferKey", "Camera", Key::FrameBuffer, L"Camera", Store::Dword, 1,
                  0}),
    [](const ::testing::TestParamInfo<DwordCase>& info) { return info.param.label; });

struct StringCase {
    const char* label;
    DWORD type;
    std::vector<wchar_t> data;  // the stored characters, NULs included
    int dropBytes;              // bytes cut from the end of data
    std::string expected;       // UTF-8
};

void PrintTo(const StringCase& c, std::ostream* os) {
    *os << c.label;
}

std::vector<wchar_t> Chars(const std::wstring& text) {
    return std::vector<wchar_t>(text.begin(), text.end());
}

// A text with its terminating NUL.
std::vector<wchar_t> Text(const std::wstring& text) {
    std::vector<wchar_t> chars = Chars(text);
    chars.push_back(L'\0');
    return chars;
}

class BootParameters : public Config, public ::testing::WithParamInterface<StringCase> {};

TEST_P(BootParameters, ReadAsUtf8UpToTheFirstNul) {
    const StringCase& c = GetParam();
    const DWORD bytes = static_cast<DWORD>(c.data.size() * sizeof(wchar_t) - c.dropBytes);
    registry.SetRaw(Key::Guest, L"BootParameters", c.type, c.data.data(), bytes);
    EXPECT_EQ(c.expected, config.GetBootParameters());
    EXPECT_EQ(c.expected, ReadRegistryString(tb::KeyPath(Key::Guest), L"BootParameters"));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BootParameters,
    ::testing::Values(
        StringCase{"Sz", REG_SZ, Text(L"androidboot.hardware=orv quiet"), 0,
                   "androidboot.hardware=orv quiet"},
        StringCase{"ExpandSzIsNotExpanded", REG_EXPAND_SZ, Text(L"path=%PATH% x"), 0,
                   "path=%PATH% x"},
        StringCase{"NonAscii", REG_SZ, Text(L"caf\u00e9 \u4e2d"), 0, "caf\xc3\xa9 \xe4\xb8\xad"},
        StringCase{"SurrogatePair", REG_SZ, Text(L"a\xD83D\xDE00"), 0, "a\xf0\x9f\x98\x80"},
        StringCase{"ZeroBytes", REG_SZ, Chars(L"x"), 2, ""},
        StringCase{"OnlyNul", REG_SZ, Text(L""), 0, ""},
        StringCase{"NoTerminatingNul", REG_SZ, Chars(L"quiet"), 0, ""},
        StringCase{"OddByteCount", REG_SZ, Text(L"quiet"), 1, ""},
        StringCase{"OneByte", REG_SZ, Chars(L"q"), 1, ""},
        StringCase{"MultiSz", REG_MULTI_SZ, Chars(std::wstring(L"a\0b\0\0", 5)), 0, ""},
        StringCase{"InnerNul", REG_SZ, Chars(std::wstring(L"ab\0cd\0", 6)), 0, "ab"},
        StringCase{"LeadingNul", REG_SZ, Chars(std::wstring(L"\0cd\0", 4)), 0, ""},
        StringCase{"Dword", REG_DWORD, Chars(L"ab"), 0, ""},
        StringCase{"Binary", REG_BINARY, Text(L"quiet"), 0, ""}),
    [](const ::testing::TestParamInfo<StringCase>& info) { return info.param.label; });

TEST_F(Config, BootParametersAbsentKeyOrValueAreEmpty) {
    EXPECT_EQ("", config.GetBootParameters());
    registry.SetString(Key::Guest, L"Other", L"x");
    EXPECT_EQ("", config.GetBootParameters());
    registry.SetString(Key::Config, L"BootParameters", L"x");
    EXPECT_EQ("", config.GetBootParameters()) << "read from the guest key only";
}

TEST_F(Config, LongBootParametersAreReturnedWhole) {
    std::wstring text(100000, L'a');
    for (size_t i = 0; i < text.size(); i += 7) {
        text[i] = L'0' + static_cast<wchar_t>(i % 10);
    }
    text.back() = L'\u00e9';  // two UTF-8 bytes at the very end
    registry.SetString(Key::Guest, L"BootParameters", text);
    const std::string read = config.GetBootParameters();
    ASSERT_EQ(text.size() + 1, read.size());
    EXPECT_EQ(std::string(text.begin(), text.end() - 1), read.substr(0, text.size() - 1));
    EXPECT_EQ("\xc3\xa9", read.substr(text.size() - 1));
}

TEST_F(Config, AbsentConfigKeyLeavesTheOtherKeysReadable) {
    registry.SetString(Key::Guest, L"BootParameters", L"quiet");
    registry.SetDword(Key::FrameBuffer, L"GuestWidth", 800);
    registry.SetDword(Key::FrameBuffer, L"GuestHeight", 600);
    registry.SetDword(Key::FrameBuffer, L"Depth", 16);
    EXPECT_EQ(-1, config.GetGlPort());
    EXPECT_EQ(-1, config.GetHostSensorPort());
    EXPECT_FALSE(config.IsCameraEnabled());
    EXPECT_EQ("quiet", config.GetBootParameters());
    EXPECT_EQ(800, config.GetGuestWidth());
    EXPECT_EQ(600, config.GetGuestHeight());
    EXPECT_EQ(16, config.GetDepth());
}

TEST_F(Config, AbsentFrameBufferKeyLeavesTheConfigKeyReadable) {
    registry.SetDword(Key::Config, L"GlPort", 1);
    registry.SetDword(Key::Config, L"HostSensorPort", 2);
    registry.SetDword(Key::Config, L"Camera", 1);
    EXPECT_EQ(1, config.GetGlPort());
    EXPECT_EQ(2, config.GetHostSensorPort());
    EXPECT_TRUE(config.IsCameraEnabled());
    EXPECT_EQ(-1, config.GetGuestWidth());
    EXPECT_EQ(-1, config.GetGuestHeight());
    EXPECT_EQ(-1, config.GetDepth());
    EXPECT_EQ("", config.GetBootParameters());
}

TEST_F(Config, EveryReadSeesTheRegistryAsItIsNow) {
    registry.SetDword(Key::Config, L"GlPort", 1000);
    registry.SetDword(Key::Config, L"Camera", 1);
    registry.SetString(Key::Guest, L"BootParameters", L"first");
    EXPECT_EQ(1000, config.GetGlPort());
    EXPECT_TRUE(config.IsCameraEnabled());
    EXPECT_EQ("first", config.GetBootParameters());

    registry.SetDword(Key::Config, L"GlPort", 2000);
    registry.SetDword(Key::Config, L"Camera", 0);
    registry.SetString(Key::Guest, L"BootParameters", L"second, longer");
    EXPECT_EQ(2000, config.GetGlPort());
    EXPECT_FALSE(config.IsCameraEnabled());
    EXPECT_EQ("second, longer", config.GetBootParameters());

    registry.Delete(Key::Config, L"GlPort");
    registry.Delete(Key::Guest, L"BootParameters");
    EXPECT_EQ(-1, config.GetGlPort());
    EXPECT_EQ("", config.GetBootParameters());
}

// Gives everyone read access to the key and no write access, as HKEY_LOCAL_MACHINE is for a
// process without elevation; delete stays allowed so that the test's keys can be removed.
void MakeReadOnly(Key key) {
    HKEY handle = nullptr;
    ASSERT_EQ(ERROR_SUCCESS,
              RegOpenKeyExW(HKEY_LOCAL_MACHINE, tb::KeyPath(key).c_str(), 0, WRITE_DAC, &handle));
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_TRUE(ConvertStringSecurityDescriptorToSecurityDescriptorW(
        L"D:P(A;;0x70019;;;WD)", SDDL_REVISION_1, &descriptor, nullptr));  // read, delete, dac
    EXPECT_EQ(ERROR_SUCCESS, RegSetKeySecurity(handle, DACL_SECURITY_INFORMATION, descriptor));
    LocalFree(descriptor);
    RegCloseKey(handle);
}

TEST_F(Config, KeysThatMayBeReadButNotWrittenAreRead) {
    registry.SetString(Key::Guest, L"BootParameters", L"quiet");
    registry.SetDword(Key::Config, L"GlPort", 5000);
    registry.SetDword(Key::Config, L"Camera", 1);
    registry.SetDword(Key::FrameBuffer, L"Depth", 32);
    MakeReadOnly(Key::Guest);
    MakeReadOnly(Key::Config);
    MakeReadOnly(Key::FrameBuffer);
    HKEY handle = nullptr;
    ASSERT_EQ(ERROR_ACCESS_DENIED, RegOpenKeyExW(HKEY_LOCAL_MACHINE, config.GetConfigKey().c_str(),
                                                 0, KEY_READ | KEY_WRITE, &handle));
    EXPECT_EQ("quiet", config.GetBootParameters());
    EXPECT_EQ(5000, config.GetGlPort());
    EXPECT_TRUE(config.IsCameraEnabled());
    EXPECT_EQ(32, config.GetDepth());
}

TEST_F(Config, ReadRegistryDwordSetsItsOutputOnlyOnSuccess) {
    const std::wstring key = tb::KeyPath(Key::Config);
    uint32_t out = 0x12345678;
    EXPECT_FALSE(ReadRegistryDword(key, L"Value", &out));
    registry.SetQword(Key::Config, L"Value", 0x1111111122222222ull);
    EXPECT_FALSE(ReadRegistryDword(key, L"Value", &out));
    registry.SetString(Key::Config, L"Value", L"a");
    EXPECT_FALSE(ReadRegistryDword(key, L"Value", &out));
    EXPECT_EQ(0x12345678u, out);
    registry.SetDword(Key::Config, L"Value", 0xFFFFFFFFu);
    EXPECT_TRUE(ReadRegistryDword(key, L"Value", &out));
    EXPECT_EQ(0xFFFFFFFFu, out);
}

}  // namespace
