// The five library-level exports. Command-line cases run in child processes started with the
// command line under test.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include "core/exports.h"
#include "testbench/child_process.h"
#include "testbench/failing_import.h"
#include "testbench/monitor.h"
#include "testbench/release_log.h"

namespace {

template <typename F>
F Export(const char* name) {
    return tb::Library::Get().Export<F>(name);
}

using WideNoArgs = const wchar_t*(__cdecl*)(void);
using WideIndex = const wchar_t*(__cdecl*)(int32_t);

std::wstring OrDefault(const wchar_t* s) {
    return s ? s : L"<null>";
}

TEST(LibraryExports, TagIsEmptyAndPathIsTheProductRootSameBuffersEveryCall) {
    auto tag = Export<WideNoArgs>("OrvTag");
    auto path = Export<WideNoArgs>("OrvRegPath");
    const wchar_t* t = tag();
    const wchar_t* p = path();
    EXPECT_EQ(std::wstring(L""), t);
    EXPECT_EQ(std::wstring(L"Software\\Orvanta"), p);
    EXPECT_EQ(t, tag());
    EXPECT_EQ(p, path());
}

// The handle values open in the process. Wine gives no handle count, so the low handle values
// are probed one by one; a new handle takes the lowest free one.
std::set<HANDLE> OpenHandles() {
    std::set<HANDLE> open;
    for (uintptr_t value = 4; value < 0x4000; value += 4) {
        DWORD flags = 0;
        HANDLE handle = reinterpret_cast<HANDLE>(value);
        if (GetHandleInformation(handle, &flags)) {
            open.insert(handle);
        }
    }
    return open;
}

// Exactly one handle the call opened, or null.
template <typename F>
HANDLE NewHandleOf(F call) {
    const std::set<HANDLE> before = OpenHandles();
    EXPECT_EQ(0, call());
    std::vector<HANDLE> opened;
    for (HANDLE handle : OpenHandles()) {
        if (before.count(handle) == 0) {
            opened.push_back(handle);
        }
    }
    EXPECT_EQ(1u, opened.size()) << "handles the call opened";
    return opened.size() == 1 ? opened[0] : nullptr;
}

// An unnamed auto-reset event, not signalled: a wait times out until it is set, and one wait
// takes the signal. Only an event can be set.
void ExpectFreshAutoResetEvent(HANDLE handle) {
    ASSERT_NE(nullptr, handle);
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(handle, 0)) << "not signalled";
    ASSERT_TRUE(SetEvent(handle)) << "not an event";
    EXPECT_EQ(static_cast<DWORD>(WAIT_OBJECT_0), WaitForSingleObject(handle, 0));
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(handle, 0)) << "auto-reset";
}

// Each call opens one new event and closes the one it replaces, which nothing can reach any more.
TEST(LibraryExports, InitCreatesAnEventEachCallAndClosesTheOneItReplaces) {
    auto init = Export<int32_t(__cdecl*)(void)>("OrvTarnDevicesInit");
    const HANDLE first = NewHandleOf(init);
    ExpectFreshAutoResetEvent(first);
    const HANDLE second = NewHandleOf(init);
    ExpectFreshAutoResetEvent(second);
    EXPECT_NE(first, second);
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(first, &flags)) << "the replaced event is closed";
}

TEST(LibraryExports, InitThatCannotCreateItsEventLogsTheErrorAndFails) {
    auto init = Export<int32_t(__cdecl*)(void)>("OrvTarnDevicesInit");
    tb::LogClear();
    {
        tb::FailingCreateEvent failing(1, ERROR_NOT_ENOUGH_MEMORY);
        ASSERT_TRUE(failing.armed());
        EXPECT_EQ(-1, init());
    }
    EXPECT_EQ(std::vector<std::string>{"Cannot create guid wait event, Err 8"}, tb::LogMessages());
    EXPECT_EQ(0, init()) << "the next call creates its event again";
}

TEST(LibraryExports, ThreeArgumentsGiveTheirElementsAndNullOutside) {
    TB_RUN_IN_CHILD(L"Android_3 x");
    auto arg = Export<WideIndex>("OrvCmdArgV");
    auto vm = Export<WideIndex>("OrvVMNameFromCmdArgV");
    EXPECT_NE(nullptr, arg(0));
    EXPECT_EQ(L"Android_3", OrDefault(arg(1)));
    EXPECT_EQ(L"x", OrDefault(arg(2)));
    EXPECT_EQ(nullptr, arg(3));
    EXPECT_EQ(nullptr, arg(-1));
    EXPECT_EQ(L"Android_3", OrDefault(vm(1)));
    EXPECT_EQ(arg(1), vm(1)) << "the argument itself is returned";
    EXPECT_EQ(L"Android", OrDefault(vm(2)));
    EXPECT_EQ(L"Android", OrDefault(vm(3)));
    EXPECT_EQ(L"Android", OrDefault(vm(-1)));
}

TEST(LibraryExports, ProgramAloneGivesTheDefaultName) {
    TB_RUN_IN_CHILD(L"");
    EXPECT_EQ(nullptr, Export<WideIndex>("OrvCmdArgV")(1));
    EXPECT_EQ(L"Android", OrDefault(Export<WideIndex>("OrvVMNameFromCmdArgV")(1)));
}

struct NameCase {
    const char* label;
    const wchar_t* argument;
    const wchar_t* vmName;
};

void PrintTo(const NameCase& c, std::ostream* os) {
    *os << c.label;
}

class VmNameFromArgument : public ::testing::TestWithParam<NameCase> {};

TEST_P(VmNameFromArgument, PrefixIsComparedCaseSensitively) {
    TB_RUN_IN_CHILD(GetParam().argument);
    EXPECT_EQ(GetParam().vmName, OrDefault(Export<WideIndex>("OrvVMNameFromCmdArgV")(1)));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, VmNameFromArgument,
    ::testing::Values(NameCase{"LowerCasePrefix", L"android_3", L"Android"},
                      NameCase{"ShortOfThePrefix", L"Andro", L"Android"},
                      NameCase{"PrefixAndMore", L"AndroidTV", L"AndroidTV"},
                      NameCase{"PrefixAlone", L"Android", L"Android"},
                      NameCase{"QuotedWithASpace", L"\"Android 5\"", L"Android 5"}),
    [](const ::testing::TestParamInfo<NameCase>& info) { return std::string(info.param.label); });

}  // namespace
