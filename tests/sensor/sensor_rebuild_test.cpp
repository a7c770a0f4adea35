// The sensor device built, used and destroyed again and again in one process: every life uses
// the events and locks the first one made, starts with them not signalled, and leaves nothing of
// its own behind (its queue and the records still in it go with it).
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testbench/child_process.h"
#include "testbench/failing_import.h"
#include "testbench/handle_ledger.h"
#include "tests/sensor/sensor_fixture.h"

namespace {

using namespace sensor_test;

// The blocks the library frees while it lives, in the order freed (the first 4,096).
class FreedBlocks {
  public:
    FreedBlocks() : hook_("free", Free, "msvcrt.dll") {
        Original() = hook_.original();
        Count() = 0;
    }
    FreedBlocks(const FreedBlocks&) = delete;
    FreedBlocks& operator=(const FreedBlocks&) = delete;

    bool armed() const { return hook_.armed(); }
    size_t count() const { return Count(); }
    bool Has(const void* block) const {
        const size_t count = std::min<size_t>(Count(), kMax);
        return std::find(Blocks(), Blocks() + count, block) != Blocks() + count;
    }

  private:
    using Fn = void(__cdecl*)(void*);
    static constexpr size_t kMax = 4096;
    static std::atomic<Fn>& Original() {
        static std::atomic<Fn> original{nullptr};
        return original;
    }
    static std::atomic<size_t>& Count() {
        static std::atomic<size_t> count{0};
        return count;
    }
    static void** Blocks() {
        static void* blocks[kMax];
        return blocks;
    }
    static void __cdecl Free(void* block) {
        const size_t i = Count()++;
        if (i < kMax) {
            Blocks()[i] = block;
        }
        Original().load()(block);
    }
    const tb::ImportHook<Fn> hook_;
};

bool HandleIsOpen(HANDLE handle) {
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != 0;
}

// In a process of its own, so that the first life is the first sensor device the library builds.
TEST(SensorRebuild, EveryLifeReusesTheFirstLifesEventsAndLocksAndFreesItsQueue) {
    TB_RUN_IN_CHILD(L"Android_73");
    std::string heldAfterFirst;  // what the library holds once the first life has gone
    HANDLE firstEvents[2] = {};
    CRITICAL_SECTION* firstLocks[2] = {};
    for (int life = 0; life < 3; ++life) {
        SCOPED_TRACE(life);
        tb::Monitor monitor;
        tb::Device& dev = monitor.ConstructAndPlace("orvsensor");
        ASSERT_EQ(0, dev.constructStatus());
        SensorState& s = *dev.State<SensorState>();
        const HANDLE events[2] = {s.readWaitEvent, s.writeWaitEvent};
        CRITICAL_SECTION* const locks[2] = {s.sendLock, s.queueLock};
        if (life == 0) {
            std::copy(events, events + 2, firstEvents);
            std::copy(locks, locks + 2, firstLocks);
        }
        EXPECT_TRUE(std::equal(events, events + 2, firstEvents)) << "events made again";
        EXPECT_TRUE(std::equal(locks, locks + 2, firstLocks)) << "locks made again";

        // The last life's release of its callers and the guest's consumed write after its end
        // left the events set: this life's sender still waits for a consumed write of its own.
        const Record message = Pattern(static_cast<uint8_t>(life), 6);
        AsyncCall sender([&message] { return Enqueue()(message.data(), 6); });
        ASSERT_TRUE(dev.WaitIrqLevel(1, kReturnsMs));
        EXPECT_FALSE(sender.Wait(kStaysBlockedMs)) << "released by an earlier life's set";
        ASSERT_EQ(0, dev.Write32(kRegConsumed, 0));
        ASSERT_TRUE(sender.Wait(kReturnsMs));
        EXPECT_EQ(6u, sender.result());

        // Records left queued go with the device, the queue with them.
        uint8_t* half = dev.Shared(1) + kGuestToHost;
        const uint32_t length = 36;
        std::memcpy(half, &length, 4);
        for (uint8_t i = 0; i < 3; ++i) {
            std::memcpy(half + 4, Pattern(i).data(), 36);
            ASSERT_EQ(0, dev.Write32(kRegRecordReady, 0));
        }
        std::vector<const void*> blocks(s.queue->begin(), s.queue->end());
        blocks.push_back(s.queue);
        {
            const FreedBlocks freed;
            ASSERT_TRUE(freed.armed());
            ASSERT_TRUE(DestructWithin(dev, kReturnsMs));
            for (const void* block : blocks) {
                EXPECT_TRUE(freed.Has(block)) << "block " << block << " was not freed";
            }
        }
        EXPECT_EQ(nullptr, s.queue);

        // The guest goes on writing once the device is gone: a record finds no queue and its
        // block is given back at once, and the consumed write sets the event the next life must
        // not take for its own.
        const FreedBlocks freed;
        ASSERT_EQ(0, dev.Write32(kRegRecordReady, 0));
        EXPECT_EQ(1u, freed.count()) << "the record's block";
        ASSERT_EQ(0, dev.Write32(kRegConsumed, 0));
        EXPECT_TRUE(HandleIsOpen(events[0]) && HandleIsOpen(events[1]))
            << "the events serve the next life";
        const std::string held = tb::ledger::Describe(tb::ledger::Held());
        if (life == 0) {
            heldAfterFirst = held;
        }
        EXPECT_EQ(heldAfterFirst, held) << "a later life left something behind";
    }
}

}  // namespace
