// The test programs' checking heap: operator new and delete of the test program, and malloc,
// calloc, realloc, free and _strdup as the library and the test program import them, served from
// an arena of our own. A freed block is filled with a pattern and kept out of reuse while the
// blocks freed after it stay under a bound; the pattern is checked when the block leaves that
// quarantine and whenever Check runs (after every test, see test_main.cpp). A block that changed
// after it was freed is reported with its size and the offsets written, as is a live block
// written past its end (seen when it is freed).
//
// Blocks not from the arena (the library's start-up before the patch, msvcrt's own allocations,
// anything allocated once the arena is full) go back to the system's functions: a pointer is
// ours exactly when it lies inside the arena.
//
// Test equipment only: linked into the test programs (testbench_main), not into the library, the
// benchmarks or the demo.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace tb::heap {

// One block seen changed: `size` is the size asked for; [first, last] the first and the last
// offset from the block's start that differ from what they should hold (negative offsets lie in
// the block's header); `changed` how many bytes differ.
struct Finding {
    enum Kind { kWrittenAfterFree, kWrittenPastEnd, kBadHeader };
    Kind kind;
    size_t size;
    long first, last;
    size_t changed;
    unsigned char seen[8];  // the bytes from `first` on, as found
    size_t seenCount;
    uint32_t freedIn;  // the epoch in which the block was freed (SetEpoch)
};
std::string Describe(const Finding& finding);

// Checks every block in the quarantine now and returns what was found since the last call
// (blocks that changed, whether seen now or when they left the quarantine). A changed block is
// filled again, so it is reported once per change.
std::vector<Finding> Check();

// Names the time from now on (the test runner gives each test a number of its own): a block
// freed is marked with it, and a finding tells in which epoch its block was freed.
void SetEpoch(uint32_t epoch);

// Points a loaded module's imports of msvcrt.dll's heap functions at the checking heap. Blocks the
// module allocated before go back to msvcrt when freed.
void PatchModule(HMODULE module);

// Patches the test program itself and every load of the library (tb::Library).
void Install();

// Sizes of the arena and the quarantine, and what the heap has done, for its own tests.
struct Stats {
    size_t arenaBytes;       // reserved; 0: no arena, every call goes to the system
    size_t quarantineBytes;  // in the quarantine now
    size_t quarantineLimit;  // the quarantine's bound
    size_t systemFallbacks;  // blocks handed to the system because the arena was full
};
Stats GetStats();
bool Owns(const void* p);

}  // namespace tb::heap
