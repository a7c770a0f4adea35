// What the library holds at one moment, as a run of cycles compares it: after the first storm and
// after the last, each with the device destroyed and its monitor gone, the library must hold no
// more than before (heap blocks and bytes, handles by kind, views, module references, running
// threads).
#pragma once

#include <cstdint>
#include <string>

#include "testbench/handle_ledger.h"

namespace fuzz {

struct Holdings {
    uint64_t heapBlocks = 0;  // live blocks the library allocated on the checking heap
    uint64_t heapBytes = 0;
    tb::ledger::Holdings handles = {};
};

Holdings HeldNow();
// "heap 3 blocks 584 bytes; event 2, pipe 1, 1 thread running".
std::string Describe(const Holdings& holdings);
// What grew from `before` to `after`, "view +25, port +25"; empty when nothing did.
std::string Growth(const Holdings& before, const Holdings& after);

}  // namespace fuzz
