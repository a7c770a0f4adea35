// The test programs' checking heap: operator new and delete of the test program, and malloc,
// calloc, realloc, free and _strdup as the library and the test program import them, served from
// an arena of our own. A freed block is filled with a pattern and kept out of reuse while the
// blocks freed after it stay under a bound; the pattern is checked when the block leaves that
// quarantine and whenever Check runs (after every test, see test_main.cpp). A block that changed
// after it was freed is reported with its size and the offsets written, as is a live block
// written past its end (seen when it is freed). A new block holds 0xCD where the caller has not
// written, unless it asked for zeros (calloc, _recalloc's growth), so that code reading bytes it
// never wrote is seen to. The library's blocks are marked with the place that allocated them and
// the device it worked for, so that those still live once its devices are gone are named
// (TakeLeaks).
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

// The library's blocks still live: how many and their bytes together.
struct LiveBlocks {
    size_t blocks;
    size_t bytes;
};
LiveBlocks LiveLibraryBlocks();

// A block the library allocated and did not free: its size, where it was allocated (the
// library's return address from the allocating call, as an offset into the library's image), the
// device on whose behalf (handle_ledger.h; 0 for none) and the epoch in which.
struct Leak {
    size_t size;
    uintptr_t siteOffset;
    uint32_t device;
    uint32_t allocatedIn;
    bool atUnload;  // named at the library's unload
};
std::string Describe(const Leak& leak);

// The library's blocks still live that no earlier call named, beyond what known_leftovers.h
// lets their devices leave, and those named at an unload of the library. Called when every
// device built has been destroyed (the test runner does so at the end of each test then); a
// block is named once.
std::vector<Leak> TakeLeaks();

// For the heap's own tests: a block allocated as a call returning to `site` would have it (a
// library block when the site lies in the library's image).
void* AllocateFrom(const void* site, size_t size);

// Points a loaded module's imports of msvcrt.dll's heap functions at the checking heap. Blocks the
// module allocated before go back to msvcrt when freed.
void PatchModule(HMODULE module);

// Patches the library's imports and takes its blocks for the library's (a block is the
// library's when the call that asked for it came from inside its image), until it is unloaded.
void WatchLibrary(HMODULE library);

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
