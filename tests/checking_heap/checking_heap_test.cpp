// The test programs' checking heap: writes into freed blocks are found with the block's size and
// the offsets written, in the program and in the library, and a test during which one happens
// fails.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstdlib>
#include <cstring>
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
