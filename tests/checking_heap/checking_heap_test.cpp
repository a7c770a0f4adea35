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

}  // namespace
