// A guest record that finds no memory for itself is dropped, and the device goes on as before.
#include <windows.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "testbench/child_process.h"
#include "tests/sensor/sensor_fixture.h"

namespace {

using namespace sensor_test;

// Takes the whole address space of the process and then every small block the C runtime's heap
// still has, so that the next allocation of a record fails; gives it all back on request. The
// library and the tests share the C runtime, and so its heap.
class MemoryExhaustion {
  public:
    MemoryExhaustion() {
        reservations_.reserve(1 << 16);
        blocks_.reserve(1 << 22);
        for (SIZE_T size = SIZE_T{1} << 28; size >= 0x10000; size /= 2) {
            while (reservations_.size() < reservations_.capacity()) {
                void* p = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
                if (p == nullptr) {
                    break;
                }
                reservations_.push_back(p);
            }
        }
        while (blocks_.size() < blocks_.capacity()) {
            void* p = std::malloc(sizeof(SensorRecord));
            if (p == nullptr) {
                exhausted_ = true;
                break;
            }
            blocks_.push_back(p);
        }
    }
    ~MemoryExhaustion() { Release(); }
    bool exhausted() const { return exhausted_; }
    void Release() {
        for (void* p : blocks_) {
            std::free(p);
        }
        blocks_.clear();
        for (void* p : reservations_) {
            VirtualFree(p, 0, MEM_RELEASE);
        }
        reservations_.clear();
    }

  private:
    std::vector<void*> reservations_;
    std::vector<void*> blocks_;
    bool exhausted_ = false;
};

// In a child of its own: nothing else in the process may need memory meanwhile.
TEST(SensorMemory, RecordWithoutMemoryIsDroppedAndNothingElseChanges) {
    TB_RUN_IN_CHILD(L"Android_72");
    tb::Monitor monitor;
    tb::Device& dev = monitor.ConstructAndPlace("orvsensor");
    ASSERT_EQ(0, dev.constructStatus());
    SensorState& state = *dev.State<SensorState>();
    uint8_t* half = dev.Shared(1) + kGuestToHost;
    const uint32_t length = 36;
    std::memcpy(half, &length, 4);

    const Record first = Pattern(1);
    std::memcpy(half + 4, first.data(), 36);
    ASSERT_EQ(0, dev.Write32(kRegRecordReady, 0));
    int writeStatus = -1;
    {
        MemoryExhaustion exhaustion;
        ASSERT_TRUE(exhaustion.exhausted());
        std::memset(half + 4, 0x99, 36);
        writeStatus = dev.Write32(kRegRecordReady, 0);
    }
    EXPECT_EQ(0, writeStatus) << "the register write itself succeeds";
    EXPECT_EQ(1u, state.queue->size()) << "the record was dropped";
    EXPECT_EQ(1u, state.control);

    const Record third = Pattern(3);
    std::memcpy(half + 4, third.data(), 36);
    ASSERT_EQ(0, dev.Write32(kRegRecordReady, 0));
    Record buffer(36);
    EXPECT_EQ(36u, Dequeue()(buffer.data(), 36));
    EXPECT_EQ(first, buffer);
    EXPECT_EQ(36u, Dequeue()(buffer.data(), 36));
    EXPECT_EQ(third, buffer);
    EXPECT_TRUE(state.queue->empty());
}

}  // namespace
