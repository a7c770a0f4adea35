// The built library as the monitor's loader sees it: a 32-bit x86 image that exports exactly the
// monitor's and the host's entry points and imports only system DLLs and the monitor runtime.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>
#include <string>

#include "testbench/monitor.h"

namespace {

const uint8_t* Image() {
    return reinterpret_cast<const uint8_t*>(tb::Library::Get().module());
}

const IMAGE_NT_HEADERS32* NtHeaders() {
    auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(Image());
    return reinterpret_cast<const IMAGE_NT_HEADERS32*>(Image() + dos->e_lfanew);
}

std::string Lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

TEST(Binary, IsA32BitX86Dll) {
    const IMAGE_NT_HEADERS32* nt = NtHeaders();
    EXPECT_EQ(IMAGE_NT_SIGNATURE, nt->Signature);
    EXPECT_EQ(IMAGE_FILE_MACHINE_I386, nt->FileHeader.Machine);
    EXPECT_EQ(IMAGE_NT_OPTIONAL_HDR32_MAGIC, nt->OptionalHeader.Magic);
    EXPECT_TRUE(nt->FileHeader.Characteristics & IMAGE_FILE_DLL);
}

TEST(Binary, ExportsExactlyTheSeventeenEntryPoints) {
    const IMAGE_DATA_DIRECTORY& dir =
        NtHeaders()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
    ASSERT_NE(0u, dir.VirtualAddress);
    auto exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(Image() + dir.VirtualAddress);
    auto names = reinterpret_cast<const DWORD*>(Image() + exports->AddressOfNames);
    std::set<std::string> actual;
    for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
        actual.insert(reinterpret_cast<const char*>(Image() + names[i]));
    }
    const std::set<std::string> expected = {
        "VBoxDevicesRegister",
        "OrvTarnDevicesInit",
        "OrvTag",
        "OrvRegPath",
        "OrvCmdArgV",
        "OrvVMNameFromCmdArgV",
        "InputEnqueueMessage",
        "AudioAllocShmemCaptureBuffer",
        "AudioAllocShmemCaptureControlArea",
        "AudioAllocShmemPlaybackControlArea",
        "AudioGetShmemPlaybackBuffer",
        "AudioFreeShmemCaptureBuffer",
        "AudioFreeShmemCaptureControlArea",
        "AudioFreeShmemPlaybackControlArea",
        "AudioSendCommandToGuest",
        "SensorEnqueueMessage",
        "SensorDequeueMessage",
    };
    EXPECT_EQ(expected, actual);
    EXPECT_EQ(expected.size(), exports->NumberOfFunctions);
}

TEST(Binary, ImportsOnlySystemDllsAndTheMonitorRuntime) {
    const IMAGE_DATA_DIRECTORY& dir =
        NtHeaders()->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    ASSERT_NE(0u, dir.VirtualAddress);
    const std::set<std::string> allowed = {"kernel32.dll", "advapi32.dll", "shell32.dll",
                                           "msvcrt.dll", "darari.dll"};
    std::set<std::string> imported;
    for (auto desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(Image() + dir.VirtualAddress);
         desc->Name != 0; ++desc) {
        imported.insert(Lower(reinterpret_cast<const char*>(Image() + desc->Name)));
    }
    for (const std::string& dll : imported) {
        EXPECT_TRUE(allowed.count(dll)) << "unexpected import " << dll;
    }
    EXPECT_TRUE(imported.count("darari.dll"));
}

}  // namespace
