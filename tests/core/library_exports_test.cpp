// The five library-level exports. Command-line cases run in child processes started with the
// command line under test.
#include <gtest/gtest.h>

#include <string>

#include "core/exports.h"
#include "testbench/child_process.h"
#include "testbench/monitor.h"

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

TEST(LibraryExports, InitCreatesAnEventEachCall) {
    auto init = Export<int32_t(__cdecl*)(void)>("OrvTarnDevicesInit");
    EXPECT_EQ(0, init());
    EXPECT_EQ(0, init());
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
    const wchar_t* argument;
    const wchar_t* vmName;
};

class VmNameFromArgument : public ::testing::TestWithParam<NameCase> {};

TEST_P(VmNameFromArgument, PrefixIsComparedCaseSensitively) {
    TB_RUN_IN_CHILD(GetParam().argument);
    EXPECT_EQ(GetParam().vmName, OrDefault(Export<WideIndex>("OrvVMNameFromCmdArgV")(1)));
}

INSTANTIATE_TEST_SUITE_P(Cases, VmNameFromArgument,
                         ::testing::Values(NameCase{L"android_3", L"Android"},
                                           NameCase{L"Andro", L"Android"},
                                           NameCase{L"AndroidTV", L"AndroidTV"},
                                           NameCase{L"Android", L"Android"},
                                           NameCase{L"\"Android 5\"", L"Android 5"}));

}  // namespace
