/*
 * Takes snapshots of what the library holds, words one as text and words the difference between
 * two. HeldNow fills a Holdings from the checking heap and the handle ledger, and Growth passes
 * each pair of counters through AddGrowth, which appends to one shared string.
 */
#include "testbench/fuzz/holdings.h"

#include "testbench/checking_heap.h"

namespace fuzz {

namespace {

void AddGrowth(std::string* text, const char* what, uint64_t before, uint64_t after) {
    // An equal or lower count adds nothing, which also keeps the unsigned subtraction from
    // wrapping. A view count going from 3 to 28 appends "view +25".
    if (after > before) {
        *text +=
            (text->empty() ? "" : ", ") + std::string(what) + " +" + std::to_string(after - before);
    }
}

}  // namespace

Holdings HeldNow() {
    Holdings holdings;
    const tb::heap::LiveBlocks blocks = tb::heap::LiveLibraryBlocks();
    holdings.heapBlocks = blocks.blocks;
    holdings.heapBytes = blocks.bytes;
    holdings.handles = tb::ledger::Held();
    return holdings;
}

std::string Describe(const Holdings& holdings) {
    return "heap " + std::to_string(holdings.heapBlocks) + " blocks " +
           std::to_string(holdings.heapBytes) + " bytes; " +
           (tb::ledger::Empty(holdings.handles) ? std::string("no handle, no thread")
                                                : tb::ledger::Describe(holdings.handles));
}

std::string Growth(const Holdings& before, const Holdings& after) {
    std::string text;
    AddGrowth(&text, "heap blocks", before.heapBlocks, after.heapBlocks);
    AddGrowth(&text, "heap bytes", before.heapBytes, after.heapBytes);
    // A kind's number is also its index in count, so this covers every kind the ledger counts.
    for (int kind = 0; kind < tb::ledger::kKinds; ++kind) {
        AddGrowth(&text, tb::ledger::KindName(static_cast<tb::ledger::Kind>(kind)),
                  before.handles.count[kind], after.handles.count[kind]);
    }
    AddGrowth(&text, "threads running", before.handles.runningThreads,
              after.handles.runningThreads);
    return text;
}

}  // namespace fuzz
