// The test programs' checking heap: writes into freed blocks are found with the block's size and
// the offsets written, in the program and in the library, and a test during which one happens
// fails.
#include <gtest/gtest.h>

#include <windows.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <utility>
#include <vector>

#include "testbench/checking_heap.h"
#include "testbench/child_process.h"
#include "testbench/failing_import.h"
#include "testbench/handle_ledger.h"
#include "testbench/monitor.h"

namespace {

using tb::heap::Finding;

// Frees the block and then writes `length` bytes at `offset` into it, as a late completion into a
// freed record would.
void WriteAfterDelete(char* block, size_t offset, size_t length) {
    volatile char* stale = block;
    delete[] block;
    for (size_t i = 0; i < length; ++i) {
        stale[offset + i] = static_cast<char>(0x0A + i);
    }
}

TEST(CheckingHeap, AWriteIntoAFreedBlockIsFoundWithItsSizeAndOffsets) {
    ASSERT_TRUE(tb::heap::Check().empty());
    ASSERT_NE(0u, tb::heap::GetStats().arenaBytes);
    struct Case {
        size_t size, offset, length;
    };
    for (const Case c : {Case{40, 12, 8}, Case{1, 0, 1}, Case{4000, 3999, 1}, Case{300000, 4, 4}}) {
        SCOPED_TRACE(c.size);
        WriteAfterDelete(new char[c.size], c.offset, c.length);
        const std::vector<Finding> found = tb::heap::Check();
        ASSERT_EQ(1u, found.size());
        EXPECT_EQ(Finding::kWrittenAfterFree, found[0].kind);
        EXPECT_EQ(c.size, found[0].size);
        EXPECT_EQ(static_cast<long>(c.offset), found[0].first);
        EXPECT_EQ(static_cast<long>(c.offset + c.length - 1), found[0].last);
        EXPECT_EQ(c.length, found[0].changed);
        EXPECT_EQ(0x0A, found[0].seen[0]);
        // Filled again once reported: the next check finds nothing new.
        EXPECT_TRUE(tb::heap::Check().empty());
    }
}

TEST(CheckingHeap, FreedBlocksAreNotReusedAtOnce) {
    void* first = std::malloc(64);
    std::free(first);
    std::vector<void*> next;
    for (int i = 0; i < 1000; ++i) {
        next.push_back(std::malloc(64));
        EXPECT_NE(first, next.back());
    }
    for (void* p : next) {
        std::free(p);
    }
}

TEST(CheckingHeap, AWritePastTheEndIsFoundWhenTheBlockIsFreed) {
    volatile size_t size = 21;  // unknown to the compiler, which would refuse the write below
    volatile char* block = static_cast<char*>(std::malloc(size));
    block[size] = 1;  // into the block's slack
    std::free(const_cast<char*>(block));
    const std::vector<Finding> found = tb::heap::Check();
    ASSERT_EQ(1u, found.size());
    EXPECT_EQ(Finding::kWrittenPastEnd, found[0].kind);
    EXPECT_EQ(21u, found[0].size);
    EXPECT_EQ(21, found[0].first);
}

TEST(CheckingHeap, ReallocMovesTheBlockAndKeepsItsBytes) {
    char* block = static_cast<char*>(std::malloc(5));
    std::memcpy(block, "abcd", 5);
    char* grown = static_cast<char*>(std::realloc(block, 5000));
    ASSERT_NE(nullptr, grown);
    EXPECT_NE(block, grown);
    EXPECT_STREQ("abcd", grown);
    std::free(grown);
    EXPECT_TRUE(tb::heap::Check().empty());
}

// Threads allocating, filling and freeing blocks of every class at once, the quarantine turning
// over many times: no block is handed out twice and none is seen changed.
TEST(CheckingHeap, ThreadsAllocatingAndFreeingAtOnceLeaveNoFinding) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 20000;
    std::atomic<int> corrupted{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &corrupted] {
            uint32_t seed = 0x9E3779B9u * (t + 1);
            std::vector<std::pair<unsigned char*, size_t>> live;
            for (int i = 0; i < kRounds; ++i) {
                seed = seed * 1664525u + 1013904223u;
                const size_t size = (seed >> 8) % ((seed & 0x40) != 0 ? 100000 : 600);
                unsigned char* block = static_cast<unsigned char*>(std::malloc(size));
                std::memset(block, t + 1, size);
                live.emplace_back(block, size);
                if (live.size() > 16 || (seed & 1) != 0) {
                    const auto [old, oldSize] = live.front();
                    live.erase(live.begin());
                    for (size_t k = 0; k < oldSize; ++k) {
                        if (old[k] != t + 1) {
                            ++corrupted;
                            break;
                        }
                    }
                    std::free(old);
                }
            }
            for (const auto& [block, size] : live) {
                std::free(block);
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(0, corrupted.load()) << "a live block was handed out again";
    EXPECT_TRUE(tb::heap::Check().empty());
    EXPECT_EQ(0u, tb::heap::GetStats().systemFallbacks);
}

// The library's heap calls and the program's own reach the checking heap once the test monitor
// has loaded the library.
TEST(CheckingHeap, TheLibrarysAndTheProgramsHeapCallsAreServed) {
    HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
    for (const char* name : {"malloc", "calloc", "realloc", "free", "_strdup"}) {
        SCOPED_TRACE(name);
        void** slot = tb::import_detail::SlotIn(tb::Library::Get().module(), "msvcrt.dll", name);
        ASSERT_NE(nullptr, slot);
        EXPECT_NE(reinterpret_cast<void*>(GetProcAddress(crt, name)), *slot);
    }
    void* p = std::malloc(10);
    EXPECT_TRUE(tb::heap::Owns(p));
    std::free(p);
    std::vector<int>* v = new std::vector<int>(3);
    EXPECT_TRUE(tb::heap::Owns(v));
    delete v;
}

// The listener fails the test during which a freed block changed; in a child, so that this
// program's own run stays green.
TEST(CheckingHeap, ATestDuringWhichAFreedBlockChangedFails) {
    if (!tb::InScenarioChild()) {
        EXPECT_EQ(1, tb::RunCurrentTestInChild(L""));
        return;
    }
    WriteAfterDelete(new char[36], 20, 8);
}

// ---------------------------------------------------------------------------------------------
// New blocks and the library's leaks

using MallocFn = void*(__cdecl*)(size_t);
using CallocFn = void*(__cdecl*)(size_t, size_t);
using ReallocFn = void*(__cdecl*)(void*, size_t);
using FreeFn = void(__cdecl*)(void*);

// The library's own import of a heap function.
template <typename Fn>
Fn LibraryHeap(const char* name) {
    void** slot = tb::import_detail::SlotIn(tb::Library::Get().module(), "msvcrt.dll", name);
    EXPECT_NE(nullptr, slot) << name;
    return slot != nullptr ? reinterpret_cast<Fn>(*slot) : nullptr;
}

bool AllBytesAre(const void* p, size_t from, size_t to, unsigned char value) {
    const auto* bytes = static_cast<const unsigned char*>(p);
    for (size_t i = from; i < to; ++i) {
        if (bytes[i] != value) {
            return false;
        }
    }
    return true;
}

// What the caller did not write holds 0xCD, unless it asked for zeros; in the library's calls and
// the program's, and in what realloc adds to a block.
TEST(CheckingHeap, NewBytesHoldAFillUnlessZerosWereAskedFor) {
    const auto libraryMalloc = LibraryHeap<MallocFn>("malloc");
    const auto libraryCalloc = LibraryHeap<CallocFn>("calloc");
    const auto libraryRealloc = LibraryHeap<ReallocFn>("realloc");
    const auto libraryFree = LibraryHeap<FreeFn>("free");
    struct Case {
        const char* name;
        void* (*allocate)();
        unsigned char fill;
    };
    static MallocFn sMalloc;
    static CallocFn sCalloc;
    sMalloc = libraryMalloc;
    sCalloc = libraryCalloc;
    const Case cases[] = {
        {"the library's malloc", [] { return sMalloc(100); }, 0xCD},
        {"the library's calloc", [] { return sCalloc(25, 4); }, 0x00},
        {"the program's malloc", [] { return std::malloc(100); }, 0xCD},
        {"the program's calloc", [] { return std::calloc(100, 1); }, 0x00},
        {"the program's new", [] { return static_cast<void*>(new char[100]); }, 0xCD},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        void* p = c.allocate();
        ASSERT_NE(nullptr, p);
        EXPECT_TRUE(AllBytesAre(p, 0, 100, c.fill));
        std::memset(p, 0, 100);  // reused later: a stale fill must not pass for a fresh one
        libraryFree(p);
    }
    void* big = libraryMalloc(300000);
    EXPECT_TRUE(AllBytesAre(big, 0, 300000, 0xCD));
    libraryFree(big);

    // realloc keeps the caller's bytes and fills the growth.
    auto* grown = static_cast<unsigned char*>(libraryMalloc(10));
    std::memset(grown, 0x11, 10);
    grown = static_cast<unsigned char*>(libraryRealloc(grown, 50));
    EXPECT_TRUE(AllBytesAre(grown, 0, 10, 0x11));
    EXPECT_TRUE(AllBytesAre(grown, 10, 50, 0xCD));
    libraryFree(grown);
}

// A planted read of bytes never written: a record whose flags word the code forgets to set reads
// the fill, not a zero that would pass for "no flags".
struct Record {
    uint32_t id;
    uint32_t flags;
};

uint32_t FlagsOfANewRecord(MallocFn allocate, FreeFn release) {
    auto* record = static_cast<Record*>(allocate(sizeof(Record)));
    record->id = 7;  // flags left unwritten
    const uint32_t flags = record->flags;
    release(record);
    return flags;
}

TEST(CheckingHeap, AReadOfUnwrittenBytesSeesTheFill) {
    EXPECT_EQ(0xCDCDCDCDu,
              FlagsOfANewRecord(LibraryHeap<MallocFn>("malloc"), LibraryHeap<FreeFn>("free")));
}

// A block allocated from inside the library for a device and left after the device's destruction
// is named once, with its size, its device and the function that allocated it.
TEST(CheckingHeap, APlantedLeakIsNamedWithItsSizeDeviceAndFunction) {
    ASSERT_TRUE(tb::heap::TakeLeaks().empty());
    const auto* init =
        reinterpret_cast<const uint8_t*>(tb::Library::Get().Proc("OrvTarnDevicesInit"));
    const tb::heap::LiveBlocks before = tb::heap::LiveLibraryBlocks();
    void* planted = nullptr;
    {
        tb::Monitor monitor;
        tb::Device& dev = monitor.Construct("orvserial");
        const tb::ledger::DeviceScope scope(dev.ledgerId());
        planted = tb::heap::AllocateFrom(init + 4, 77);
    }
    const tb::heap::LiveBlocks live = tb::heap::LiveLibraryBlocks();
    EXPECT_EQ(before.blocks + 1, live.blocks);
    EXPECT_EQ(before.bytes + 77, live.bytes);

    const std::vector<tb::heap::Leak> leaks = tb::heap::TakeLeaks();
    ASSERT_EQ(1u, leaks.size());
    EXPECT_EQ(77u, leaks[0].size);
    EXPECT_FALSE(leaks[0].atUnload);
    const std::string text = tb::heap::Describe(leaks[0]);
    EXPECT_NE(std::string::npos, text.find("orvserial left a block of 77 bytes")) << text;
    EXPECT_NE(std::string::npos, text.find("(OrvTarnDevicesInit+0x4)")) << text;
    EXPECT_TRUE(tb::heap::TakeLeaks().empty()) << "named once";
    std::free(planted);
    EXPECT_EQ(before.blocks, tb::heap::LiveLibraryBlocks().blocks);
}

// The listener fails a test that ends with a library block left once its devices are gone; in a
// child, so that this program's own run stays green.
TEST(CheckingHeap, ATestThatLeavesALibraryBlockFails) {
    if (!tb::InScenarioChild()) {
        EXPECT_EQ(1, tb::RunCurrentTestInChild(L""));
        return;
    }
    tb::heap::AllocateFrom(reinterpret_cast<uint8_t*>(tb::Library::Get().module()) + 0x1000, 24);
}

// The program's own blocks and the library's freed ones are no leaks.
TEST(CheckingHeap, FreedLibraryBlocksAndTheProgramsBlocksAreNoLeaks) {
    ASSERT_TRUE(tb::heap::TakeLeaks().empty());
    const auto libraryMalloc = LibraryHeap<MallocFn>("malloc");
    const auto libraryFree = LibraryHeap<FreeFn>("free");
    void* own = std::malloc(40);
    libraryFree(tb::heap::AllocateFrom(
        reinterpret_cast<uint8_t*>(tb::Library::Get().module()) + 0x1000, 40));
    libraryFree(libraryMalloc(40));  // from the test program: not the library's
    EXPECT_TRUE(tb::heap::TakeLeaks().empty());
    std::free(own);
}

}  // namespace
