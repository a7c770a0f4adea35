// The handle ledger: what the library opens and closes through its imports is counted by kind and
// by device; a double close, a close of a handle the library was never handed and what a device
// leaves open after its destruction are findings. The tests make the library's calls through its
// own import address table slots, exactly where the library's code makes them.
#include <gtest/gtest.h>

#include <windows.h>

#include <process.h>

#include <atomic>
#include <string>
#include <vector>

#include "testbench/child_process.h"
#include "testbench/failing_import.h"
#include "testbench/handle_ledger.h"
#include "testbench/monitor.h"
#include "testbench/time_limits.h"

namespace {

using tb::ledger::Kind;

constexpr DWORD kWaitMs = 10000;

// The library's own import of a function: calling it is the library calling it.
template <typename Fn>
Fn LibraryImport(const char* function, const char* dll = "kernel32.dll") {
    void** slot = tb::import_detail::Slot(function, dll);
    EXPECT_NE(nullptr, slot) << "the library imports " << function;
    return slot != nullptr ? reinterpret_cast<Fn>(*slot) : nullptr;
}

HANDLE LibraryCreateEvent() {
    using Fn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
    return LibraryImport<Fn>("CreateEventW")(nullptr, TRUE, FALSE, nullptr);
}

BOOL LibraryCloseHandle(HANDLE handle) {
    return LibraryImport<BOOL(WINAPI*)(HANDLE)>("CloseHandle")(handle);
}

uint32_t HeldOf(Kind kind) {
    return tb::ledger::Held().count[static_cast<int>(kind)];
}

// True when exactly one finding came since the last look and it holds the text.
::testing::AssertionResult OneFindingSaying(const std::string& text) {
    const std::vector<std::string> findings = tb::ledger::TakeFindings();
    if (findings.size() != 1 || findings[0].find(text) == std::string::npos) {
        auto failure = ::testing::AssertionFailure() << "wanted one finding with \"" << text
                                                     << "\", got " << findings.size() << ":";
        for (const std::string& f : findings) {
            failure << "\n  " << f;
        }
        return failure;
    }
    return ::testing::AssertionSuccess();
}

class HandleLedger : public ::testing::Test {
  protected:
    void SetUp() override {
        tb::Library::Get();
        ASSERT_TRUE(tb::ledger::TakeFindings().empty());
    }
};

TEST_F(HandleLedger, AnEventTheLibraryOpensIsHeldUntilItClosesIt) {
    const uint32_t before = HeldOf(Kind::kEvent);
    const HANDLE event = LibraryCreateEvent();
    ASSERT_NE(nullptr, event);
    EXPECT_EQ(before + 1, HeldOf(Kind::kEvent));
    EXPECT_NE(std::string::npos, tb::ledger::Describe(tb::ledger::Held()).find("event "));
    ASSERT_TRUE(LibraryCloseHandle(event));
    EXPECT_EQ(before, HeldOf(Kind::kEvent));
    EXPECT_TRUE(tb::ledger::TakeFindings().empty());
}

TEST_F(HandleLedger, ASecondCloseIsAFinding) {
    const HANDLE event = LibraryCreateEvent();
    ASSERT_TRUE(LibraryCloseHandle(event));
    EXPECT_TRUE(tb::ledger::TakeFindings().empty());
    LibraryCloseHandle(event);  // the planted double close
    EXPECT_TRUE(OneFindingSaying("a second time"));
}

// The value may have been the library's before (the system hands values out again), so the
// finding calls it either never handed or closed already.
TEST_F(HandleLedger, ClosingAHandleTheLibraryDoesNotHoldIsAFinding) {
    const HANDLE own = CreateEventW(nullptr, TRUE, FALSE, nullptr);  // the test program's
    LibraryCloseHandle(own);
    EXPECT_TRUE(OneFindingSaying("closed the handle"));
}

TEST_F(HandleLedger, PseudoHandlesAndNullAreLeftAlone) {
    LibraryCloseHandle(GetCurrentProcess());
    LibraryCloseHandle(GetCurrentThread());
    LibraryCloseHandle(nullptr);
    LibraryImport<BOOL(WINAPI*)(LPCVOID)>("UnmapViewOfFile")(nullptr);
    EXPECT_TRUE(tb::ledger::TakeFindings().empty());
}

TEST_F(HandleLedger, HandlesOfTheTestProgramAreNotCounted) {
    const tb::ledger::Holdings before = tb::ledger::Held();
    const HANDLE own = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    EXPECT_EQ(before.count[static_cast<int>(Kind::kEvent)], HeldOf(Kind::kEvent));
    CloseHandle(own);
    EXPECT_TRUE(tb::ledger::TakeFindings().empty());
}

TEST_F(HandleLedger, ADuplicateIsHeldAsWhatItCopiesAndCloseSourceClosesTheOriginal) {
    using DuplicateFn = BOOL(WINAPI*)(HANDLE, HANDLE, HANDLE, HANDLE*, DWORD, BOOL, DWORD);
    const DuplicateFn duplicate = LibraryImport<DuplicateFn>("DuplicateHandle");
    const uint32_t before = HeldOf(Kind::kEvent);
    const HANDLE event = LibraryCreateEvent();
    HANDLE copy = nullptr;
    ASSERT_TRUE(duplicate(GetCurrentProcess(), event, GetCurrentProcess(), &copy, 0, FALSE,
                          DUPLICATE_SAME_ACCESS));
    EXPECT_EQ(before + 2, HeldOf(Kind::kEvent));
    HANDLE moved = nullptr;
    ASSERT_TRUE(duplicate(GetCurrentProcess(), copy, GetCurrentProcess(), &moved, 0, FALSE,
                          DUPLICATE_SAME_ACCESS | DUPLICATE_CLOSE_SOURCE));
    EXPECT_EQ(before + 2, HeldOf(Kind::kEvent));
    LibraryCloseHandle(moved);
    LibraryCloseHandle(event);
    EXPECT_EQ(before, HeldOf(Kind::kEvent));
    EXPECT_TRUE(tb::ledger::TakeFindings().empty());
    LibraryCloseHandle(copy);  // closed by DUPLICATE_CLOSE_SOURCE already
    EXPECT_TRUE(OneFindingSaying("a second time"));
}

TEST_F(HandleLedger, ASectionAndItsViewAreHeldApartAndASecondUnmapIsAFinding) {
    using CreateFn = HANDLE(WINAPI*)(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCWSTR);
    using MapFn = LPVOID(WINAPI*)(HANDLE, DWORD, DWORD, DWORD, SIZE_T);
    const auto unmap = LibraryImport<BOOL(WINAPI*)(LPCVOID)>("UnmapViewOfFile");
    const HANDLE section = LibraryImport<CreateFn>("CreateFileMappingW")(
        INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x1000, nullptr);
    ASSERT_NE(nullptr, section);
    void* view = LibraryImport<MapFn>("MapViewOfFile")(section, FILE_MAP_ALL_ACCESS, 0, 0, 0x1000);
    ASSERT_NE(nullptr, view);
    const tb::ledger::Holdings held = tb::ledger::Held();
    LibraryCloseHandle(section);  // a view outlives its section's handle
    EXPECT_EQ(held.count[static_cast<int>(Kind::kSection)] - 1, HeldOf(Kind::kSection));
    EXPECT_EQ(held.count[static_cast<int>(Kind::kView)], HeldOf(Kind::kView));
    ASSERT_TRUE(unmap(view));
    EXPECT_EQ(held.count[static_cast<int>(Kind::kView)] - 1, HeldOf(Kind::kView));
    EXPECT_TRUE(tb::ledger::TakeFindings().empty());
    unmap(view);
    EXPECT_TRUE(OneFindingSaying("a second time"));
}

TEST_F(HandleLedger, RegistryKeysAreHeldUntilRegCloseKeyAndPredefinedKeysAreLeftAlone) {
    using OpenFn = LSTATUS(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
    const auto close = LibraryImport<LSTATUS(WINAPI*)(HKEY)>("RegCloseKey", "advapi32.dll");
    const uint32_t before = HeldOf(Kind::kRegistryKey);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, LibraryImport<OpenFn>("RegOpenKeyExW", "advapi32.dll")(
                                 HKEY_LOCAL_MACHINE, L"Software", 0, KEY_READ, &key));
    EXPECT_EQ(before + 1, HeldOf(Kind::kRegistryKey));
    EXPECT_EQ(ERROR_SUCCESS, close(key));
    EXPECT_EQ(before, HeldOf(Kind::kRegistryKey));
    close(HKEY_LOCAL_MACHINE);
    EXPECT_TRUE(tb::ledger::TakeFindings().empty());
    close(key);
    EXPECT_TRUE(OneFindingSaying("a second time"));
}

TEST_F(HandleLedger, ModuleReferencesAreCountedAndOneReleasedTooManyIsAFinding) {
    const auto load = LibraryImport<HMODULE(WINAPI*)(LPCWSTR)>("LoadLibraryW");
    const auto release = LibraryImport<BOOL(WINAPI*)(HMODULE)>("FreeLibrary");
    const uint32_t before = HeldOf(Kind::kModule);
    const HMODULE first = load(L"shell32.dll");
    const HMODULE second = load(L"shell32.dll");
    ASSERT_NE(nullptr, first);
    EXPECT_EQ(first, second);
    EXPECT_EQ(before + 2, HeldOf(Kind::kModule));
    release(first);
    release(second);
    EXPECT_EQ(before, HeldOf(Kind::kModule));
    EXPECT_TRUE(tb::ledger::TakeFindings().empty());
    const HMODULE again = load(L"shell32.dll");  // the test program's own reference stays
    release(again);
    release(again);
    LoadLibraryW(L"shell32.dll");  // gives back the reference released too many
    EXPECT_TRUE(OneFindingSaying("a second time"));
}

// A library thread runs for the device whose call started it, and counts as running until it
// has ended.
std::atomic<uint32_t> gThreadDevice{0};
HANDLE gThreadGo = nullptr;

unsigned __stdcall RecordDevice(void*) {
    gThreadDevice = tb::ledger::CurrentDevice();
    WaitForSingleObject(gThreadGo, kWaitMs);
    return 0;
}

TEST_F(HandleLedger, AThreadWorksForTheDeviceThatStartedItAndRunsUntilItEnds) {
    using BeginFn = uintptr_t(__cdecl*)(void*, unsigned, unsigned(__stdcall*)(void*), void*,
                                        unsigned, unsigned*);
    const BeginFn begin = LibraryImport<BeginFn>("_beginthreadex", "msvcrt.dll");
    gThreadGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    tb::Monitor monitor;
    tb::Device& dev = monitor.Construct("orvserial");
    const uint32_t running = tb::ledger::Held().runningThreads;
    HANDLE thread = nullptr;
    {
        const tb::ledger::DeviceScope scope(dev.ledgerId());
        thread = reinterpret_cast<HANDLE>(begin(nullptr, 0, RecordDevice, nullptr, 0, nullptr));
    }
    ASSERT_NE(nullptr, thread);
    EXPECT_TRUE(tb::WaitUntil([&] { return gThreadDevice.load() != 0; }, kWaitMs));
    EXPECT_EQ(dev.ledgerId(), gThreadDevice.load());
    EXPECT_EQ(running + 1, tb::ledger::Held().runningThreads);
    EXPECT_EQ(1u, tb::ledger::HeldBy(dev.ledgerId()).count[static_cast<int>(Kind::kThread)]);
    SetEvent(gThreadGo);
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, kWaitMs));
    EXPECT_TRUE(
        tb::WaitUntil([&] { return tb::ledger::Held().runningThreads == running; }, kWaitMs));
    LibraryCloseHandle(thread);
    EXPECT_TRUE(tb::ledger::Empty(tb::ledger::HeldBy(dev.ledgerId())));
    CloseHandle(gThreadGo);
}

// What a device opened and did not close by the end of its destructor is a finding there, with
// the function that opened it.
TEST_F(HandleLedger, AHandleADeviceLeavesOpenIsFoundAtItsDestruction) {
    tb::Monitor monitor;
    tb::Device& dev = monitor.Construct("orvserial");
    ASSERT_TRUE(dev.constructed());
    HANDLE planted = nullptr;
    {
        const tb::ledger::DeviceScope scope(dev.ledgerId());
        planted = LibraryCreateEvent();
    }
    dev.Destruct();
    EXPECT_TRUE(OneFindingSaying("orvserial #"));
    LibraryCloseHandle(planted);
    EXPECT_TRUE(tb::ledger::TakeFindings().empty());
}

// Built, used and destroyed twice in one process: each construction comes out with nothing open
// and the library holds what it held before.
TEST_F(HandleLedger, ADeviceBuiltTwiceLeavesNothingOpenEitherTime) {
    for (const char* name : {"orvinput", "orvserial"}) {
        SCOPED_TRACE(name);
        const tb::ledger::Holdings before = tb::ledger::Held();
        for (int round = 0; round < 2; ++round) {
            tb::Monitor monitor;
            tb::Device& dev = monitor.ConstructAndPlace(name);
            ASSERT_TRUE(dev.constructed());
            dev.Read32(0);
            EXPECT_EQ(0, dev.Destruct());
            EXPECT_TRUE(tb::ledger::Empty(tb::ledger::HeldBy(dev.ledgerId())))
                << tb::ledger::Describe(tb::ledger::HeldBy(dev.ledgerId()));
        }
        EXPECT_EQ(tb::ledger::Describe(before), tb::ledger::Describe(tb::ledger::Held()));
        EXPECT_TRUE(tb::ledger::TakeFindings().empty());
    }
}

// What no device opened and nobody closed is found once no device is left.
TEST_F(HandleLedger, AHandleOfNoDeviceStillOpenIsFoundByTheCheck) {
    const HANDLE planted = LibraryCreateEvent();
    tb::ledger::CheckUnowned();
    EXPECT_TRUE(OneFindingSaying("opened outside any device's calls"));
    tb::ledger::CheckUnowned();
    EXPECT_TRUE(tb::ledger::TakeFindings().empty()) << "reported once";
    LibraryCloseHandle(planted);
}

// The library unloaded while it holds an event: found at the unload.
TEST(HandleLedgerUnload, WhatTheLibraryHoldsAtItsUnloadIsAFinding) {
    TB_RUN_IN_CHILD(L"");
    const HANDLE planted = LibraryCreateEvent();
    ASSERT_NE(nullptr, planted);
    ASSERT_TRUE(FreeLibrary(tb::Library::Get().module()));
    ASSERT_EQ(nullptr, GetModuleHandleW(L"orvdevices.dll"));
    EXPECT_TRUE(OneFindingSaying("at the library's unload it still held"));
    CloseHandle(planted);
}

}  // namespace
