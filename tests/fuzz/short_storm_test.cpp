// Short fuzz runs with fixed seeds for every device the fuzzer knows: each run in a child process
// of its own, so that a fault or a hang (reported by the fuzzer with its seed and last actions)
// fails only its test. `make fuzz` runs the long storms with random seeds.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testbench/child_process.h"
#include "testbench/fuzz/fuzz.h"
#include "testbench/registry.h"

namespace {

constexpr uint64_t kSeeds[] = {1, 0x5eed, 0xC0FFEE};
constexpr uint64_t kActions = 10000;

constexpr uint64_t kBrokenSeed = 0xB40CE;  // one run a device whose construction is refused

struct Case {
    std::string device;
    uint64_t seed;
    bool broken;
};

std::vector<Case> Cases() {
    std::vector<Case> cases;
    for (const fuzz::Target& target : fuzz::Targets()) {
        for (uint64_t seed : kSeeds) {
            cases.push_back(Case{target.name, seed, false});
        }
        cases.push_back(Case{target.name, kBrokenSeed, true});
    }
    return cases;
}

class ShortStorm : public ::testing::TestWithParam<Case> {};

TEST_P(ShortStorm, DeviceSurvivesAndStillAnswers) {
    // The VM name of this test process, so that the child's registry keys are its own.
    const std::wstring vm = tb::VmName();
    TB_RUN_IN_CHILD(vm);
    const fuzz::Target* target = fuzz::FindTarget(GetParam().device);
    ASSERT_NE(nullptr, target);
    fuzz::Options options;
    options.seed = GetParam().seed;
    options.actions = kActions;
    options.brokenConstruction = GetParam().broken;
    const fuzz::Result result = fuzz::RunTarget(*target, options);
    EXPECT_EQ(fuzz::Outcome::kPassed, result.outcome)
        << fuzz::OutcomeName(result.outcome) << ": " << result.failure;
    EXPECT_EQ(kActions, result.actions);
}

TEST(ShortStormReplay, SameSeedSameSequence) {
    fuzz::Rng a(42);
    fuzz::Rng b(42);
    fuzz::Rng c(43);
    bool differs = false;
    for (int i = 0; i < 1000; ++i) {
        const uint64_t x = a.Next();
        EXPECT_EQ(x, b.Next());
        differs = differs || x != c.Next();
    }
    EXPECT_TRUE(differs);
    // The stream is fixed by the algorithm, not by the library build: its first value.
    EXPECT_EQ(0xbdd732262feb6e95ull, fuzz::Rng(42).Next());
}

TEST(ShortStormReplay, SameSeedReplaysTheSameRun) {
    TB_RUN_IN_CHILD(tb::VmName());
    const fuzz::Target* serial = fuzz::FindTarget("serial");
    ASSERT_NE(nullptr, serial);
    fuzz::Options options;
    options.actions = 3000;
    options.hosts = false;
    options.seed = 77;
    const fuzz::Result first = fuzz::RunTarget(*serial, options);
    const fuzz::Result again = fuzz::RunTarget(*serial, options);
    options.seed = 78;
    const fuzz::Result other = fuzz::RunTarget(*serial, options);
    ASSERT_EQ(fuzz::Outcome::kPassed, first.outcome) << first.failure;
    EXPECT_EQ(first.logLines, again.logLines);
    EXPECT_NE(first.logLines, other.logLines);
}

// The fuzzer's own alarms: a run whose action faults, or does not return, ends its process with
// the outcome's exit code after the report.
void Crash(fuzz::Run& run) {
    run.Watched("crash", 0, 0, 0, [] {
        *static_cast<volatile int*>(nullptr) = 1;
        return 0;
    });
}
void Stall(fuzz::Run& run) {
    run.Watched("stall", 0, 0, 0, [] {
        Sleep(3000);
        return 0;
    });
}

fuzz::Target SerialWith(void (*action)(fuzz::Run&)) {
    fuzz::Target target = *fuzz::FindTarget("serial");
    target.actions = {{"alarm", 1, action}};
    return target;
}

TEST(FuzzAlarms, FaultAndHangEndTheRunWithTheirExitCodes) {
    if (tb::InScenarioChild()) {
        const fuzz::Target target =
            SerialWith(GetEnvironmentVariableW(L"FUZZ_ALARM", nullptr, 0) != 0 ? Stall : Crash);
        fuzz::RunTarget(target, fuzz::Options());
        return;  // not reached
    }
    EXPECT_EQ(static_cast<int>(fuzz::Outcome::kFault), tb::RunCurrentTestInChild(tb::VmName()));
    SetEnvironmentVariableW(L"FUZZ_ALARM", L"hang");
    EXPECT_EQ(static_cast<int>(fuzz::Outcome::kHang), tb::RunCurrentTestInChild(tb::VmName()));
    SetEnvironmentVariableW(L"FUZZ_ALARM", nullptr);
}

std::string CaseName(const ::testing::TestParamInfo<Case>& info) {
    char seed[24];
    std::snprintf(seed, sizeof(seed), "%llx", static_cast<unsigned long long>(info.param.seed));
    return info.param.device + (info.param.broken ? "_broken_" : "_") + seed;
}

INSTANTIATE_TEST_SUITE_P(Devices, ShortStorm, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
