// The fuzzer itself: the same seed replays the same run, a fault or a hang ends the run's process
// with its report and exit code, storms run one after another in one process find what the
// library keeps from each, and the log check knows the formats' conversions. The short
// storms against every device are the fuzz_short_runs tests (testbench/fuzz/CMakeLists.txt).
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testbench/child_process.h"
#include "testbench/failing_import.h"
#include "testbench/fuzz/fuzz.h"
#include "testbench/fuzz/log_match.h"
#include "testbench/registry.h"

namespace {

TEST(FuzzReplay, SameSeedSameSequence) {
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

TEST(FuzzReplay, SameSeedReplaysTheSameRun) {
    TB_RUN_IN_CHILD(tb::VmName());
    const fuzz::Target* serial = fuzz::FindTarget("serial");
    ASSERT_NE(nullptr, serial);
    fuzz::Options options;
    options.actions = 3000;
    options.hosts = false;
    options.teardown = fuzz::Teardown::kBusy;  // the library stays loaded for the next run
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

// A block changed after it was freed, even after the device has gone, fails the storm with the
// checking heap's finding: the block's size and the offset written.
volatile char* g_freedBlock = nullptr;

TEST(FuzzAlarms, ABlockWrittenAfterItWasFreedFailsTheStorm) {
    TB_RUN_IN_CHILD(tb::VmName());
    fuzz::Target target = *fuzz::FindTarget("serial");
    target.busy = [](fuzz::Run&) {
        char* block = new char[40];
        g_freedBlock = block;
        delete[] block;
    };
    target.afterRevoke = [](fuzz::Run&) { g_freedBlock[12] = 0x5a; };
    fuzz::Options options;
    options.actions = 1000;
    options.hosts = false;
    options.teardown = fuzz::Teardown::kBusy;
    const fuzz::Result result = fuzz::RunTarget(target, options);
    EXPECT_EQ(fuzz::Outcome::kHeap, result.outcome);
    EXPECT_NE(std::string::npos,
              result.failure.find("a block of 40 bytes changed after it was freed"))
        << result.failure;
    EXPECT_NE(std::string::npos, result.failure.find("offsets 12 to 12")) << result.failure;
}

// Storms one after another in one process. What the library keeps from each storm (here an event
// opened through its own import, as a device that leaks one would) fails the run with what grew
// and by how much; storms that keep nothing pass, and count as their sum.
std::vector<HANDLE> g_keptEvents;

void KeepAnEvent(fuzz::Run&) {
    const auto createEvent =
        reinterpret_cast<decltype(&CreateEventW)>(*tb::import_detail::Slot("CreateEventW"));
    g_keptEvents.push_back(createEvent(nullptr, TRUE, FALSE, nullptr));
}

// What KeepAnEvent kept, closed the same way once the run is over.
void CloseTheKeptEvents() {
    const auto closeHandle =
        reinterpret_cast<decltype(&CloseHandle)>(*tb::import_detail::Slot("CloseHandle"));
    for (HANDLE event : g_keptEvents) {
        closeHandle(event);
    }
}

fuzz::Options ShortBusyStorms() {
    fuzz::Options options;
    options.actions = 500;
    options.hosts = false;
    options.teardown = fuzz::Teardown::kBusy;  // the library stays loaded for the next cycle
    return options;
}

TEST(FuzzCycles, WhatTheLibraryKeepsFromEveryCycleFailsTheRun) {
    TB_RUN_IN_CHILD(tb::VmName());
    fuzz::Target target = *fuzz::FindTarget("serial");
    target.busy = KeepAnEvent;
    const fuzz::Result result = fuzz::RunCycles(target, ShortBusyStorms(), 4);
    CloseTheKeptEvents();
    EXPECT_EQ(fuzz::Outcome::kGrew, result.outcome);
    // Three more after the last cycle than after the first.
    EXPECT_EQ("event +3", result.failure);
}

TEST(FuzzCycles, CyclesThatLeaveNothingBehindPass) {
    TB_RUN_IN_CHILD(tb::VmName());
    const fuzz::Result result = fuzz::RunCycles(*fuzz::FindTarget("serial"), ShortBusyStorms(), 3);
    EXPECT_EQ(fuzz::Outcome::kPassed, result.outcome) << result.failure;
    EXPECT_EQ(1500u, result.actions);
}

// After the storm's destruction the device's memory is taken away, as the monitor may free it:
// a library access from then on faults instead of reading stale data.
TEST(FuzzRevoke, InstanceDataAndSharedRamAreGoneAfterRevoking) {
    TB_RUN_IN_CHILD(tb::VmName());
    tb::Monitor monitor;
    tb::Device& dev = monitor.ConstructAndPlace("orvinput");
    ASSERT_TRUE(dev.constructed());
    const void* places[] = {dev.State<void>(), dev.Shared(1), dev.Shared(2)};
    dev.Destruct();
    dev.RevokeMemory();
    for (const void* place : places) {
        MEMORY_BASIC_INFORMATION info = {};
        ASSERT_NE(0u, VirtualQuery(place, &info, sizeof(info)));
        EXPECT_EQ(static_cast<DWORD>(MEM_RESERVE), info.State);
    }
}

// The log check: a line is the device's when some values of a format's conversions give it.
TEST(FuzzLogCheck, FormatsMatchExactlyTheLinesTheyCanPrint) {
    struct Row {
        const char* format;
        const char* text;
        bool matches;
    };
    const Row rows[] = {
        {"Cannot read IOMEM offset %ld", "Cannot read IOMEM offset -4", true},
        {"Cannot read IOMEM offset %ld", "Cannot read IOMEM offset 4x", false},
        {"Cannot read IOMEM offset %ld", "Cannot read IOMEM offset ", false},
        {"Non-printable character %02x sent to console",
         "Non-printable character e9 sent to console", true},
        {"Non-printable character %02x sent to console",
         "Non-printable character zz sent to console", false},
        {"GUEST: %s", "GUEST: 100% %d", true},
        {"GUEST: %s", "GUEST:", false},
        {"%s -> %p %d %p", "InputConstruct -> 0A1B2C3D 0 C0F60000", true},
        {"audio: %s -> %p %p %08llx %p %d", "audio: AudioMMIORead -> 01 02 80000000c 03 4", true},
        {"Input Device not yet started or already stopped.\n",
         "Input Device not yet started or already stopped.\n", true},
        {"Input Device not yet started or already stopped.\n",
         "Input Device not yet started or already stopped.", false},
        {"PgaIpcMMIOWrite: No connection id %u", "PgaIpcMMIOWrite: No connection id -1", false},
        {"100%% done", "100% done", true},
    };
    for (const Row& row : rows) {
        EXPECT_EQ(row.matches, fuzz::MatchesFormat(row.format, row.text))
            << row.format << " / " << row.text;
    }
    EXPECT_FALSE(fuzz::MatchesFormat("GUEST: %s", std::string("GUEST: a\0b", 10)))
        << "a NUL comes from no format";
}

}  // namespace
