// What the guest sees at the moment the input device sets its line, recorded by the test monitor
// inside each set-interrupt call: the order of a message's stores, the interrupt rule, and the
// lock that keeps a second caller, the guest's status write and the destructor out while one
// message is being placed.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testbench/time_limits.h"
#include "tests/input/input_fixture.h"

namespace {

using namespace input_test;

std::vector<uint8_t> Numbered(size_t length, uint8_t seed) {
    std::vector<uint8_t> bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(seed * 31 + i * 5 + 1);
    }
    return bytes;
}

// At every set call the guest reads control, status and producer through the window and looks
// at the slot of the newest message sent: the line may only go up once that message is whole in
// its slot, the pending bit is set and the producer counts it, and its level is always control
// bit 0 AND status bit 0 as the guest reads them then.
TEST_F(InputDevice, EverySetSeesTheMessageWholeThePendingBitAndTheProducerFirst) {
    std::vector<std::vector<uint8_t>> sent;  // by producer index
    enum Seen { kControl, kStatus, kProducer, kSentCount, kSlotWhole };
    dev->ObserveIrq([&](int) {
        uint32_t whole = 1;
        if (!sent.empty()) {
            const std::vector<uint8_t>& newest = sent.back();
            whole = std::memcmp(slot(static_cast<uint32_t>(sent.size() - 1)), newest.data(),
                                newest.size()) == 0;
        }
        return std::vector<uint32_t>{dev->Read32(0x00), dev->Read32(0x04), dev->Read32(0x10),
                                     static_cast<uint32_t>(sent.size()), whole};
    });
    std::memset(ring(), 0xEE, 0x10000);

    const auto send = [&](size_t length) {
        sent.push_back(Numbered(length, static_cast<uint8_t>(sent.size())));
        ASSERT_TRUE(Send(sent.back().data(), static_cast<int32_t>(length)));
    };
    send(40);                                      // not enabled: set low, all the same
    ASSERT_EQ(0, dev->Write32(0x00, 1));           // enabled; no set call
    send(256);                                     // raised
    send(1);                                       // raised again
    ASSERT_EQ(0, dev->Write32(0x04, 0));           // lowered
    send(0);                                       // an empty message raises too
    ASSERT_EQ(0, dev->Write32(0x04, 2));           // bit 1 alone: low
    ASSERT_EQ(0, dev->Write32(0x00, 2));           // control bit 1 alone, consumer := producer
    ASSERT_EQ(0, dev->Write32(0x04, 3));           // status bit 0 but control bit 0 clear: low
    send(200);                                     // still low
    ASSERT_EQ(0, dev->Write32(0x00, 3));           // enabled again
    send(77);                                      // raised; status keeps the guest's bit 1
    ASSERT_EQ(0, dev->Write32(0x04, 0xFFFFFFFE));  // lowered

    const std::vector<int> levels = {0, 1, 1, 0, 1, 0, 0, 0, 1, 0};
    const std::vector<bool> byMessage = {true,  true,  true, false, true,
                                         false, false, true, true,  false};
    const std::vector<tb::Device::IrqSnapshot> snapshots = dev->irqSnapshots();
    ASSERT_EQ(levels, dev->irqHistory());
    ASSERT_EQ(levels.size(), snapshots.size());
    uint32_t messages = 0;
    for (size_t i = 0; i < snapshots.size(); ++i) {
        SCOPED_TRACE(i);
        const std::vector<uint32_t>& seen = snapshots[i].seen;
        ASSERT_EQ(5u, seen.size());
        EXPECT_EQ(levels[i], snapshots[i].level);
        EXPECT_EQ(static_cast<int>(seen[kControl] & seen[kStatus] & 1u), snapshots[i].level)
            << "control " << seen[kControl] << ", status " << seen[kStatus];
        if (byMessage[i]) {
            ++messages;
            EXPECT_EQ(messages, seen[kSentCount]);
            EXPECT_EQ(1u, seen[kStatus] & 1u) << "pending is set before the line is";
            EXPECT_EQ(messages, seen[kProducer]) << "the producer counts the message first";
            EXPECT_EQ(1u, seen[kSlotWhole]) << "the message is whole in its slot first";
        }
    }
    EXPECT_EQ(6u, messages);
    EXPECT_EQ(6u, state().producer);
}

// While one caller is inside its set-interrupt call, and so inside the device's lock, something
// else is started on another thread. It may not change what the guest sees, nor return, until
// the caller lets go; then it completes.
struct HeldCase {
    const char* name;
    std::function<void(tb::Device&)> action;
    // What the guest sees once both have finished.
    uint32_t producer;
    uint32_t status;
};

void PrintTo(const HeldCase& c, std::ostream* os) {
    *os << c.name;
}

class InputHeldCaller : public InputDevice, public ::testing::WithParamInterface<HeldCase> {};

TEST_P(InputHeldCaller, KeepsTheOtherOutUntilItLeaves) {
    // Long enough for a thread that is already running to reach the device and past it; the
    // test passes only when it waits all that time.
    constexpr DWORD kHeldMs = 300;
    constexpr DWORD kGuardMs = 10000;
    const HeldCase& c = GetParam();
    ASSERT_EQ(0, dev->Write32(0x00, 1));

    HANDLE inside = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ASSERT_NE(nullptr, inside);
    ASSERT_NE(nullptr, release);
    std::atomic<DWORD> heldThread{0};
    dev->ObserveIrq([&](int) {
        if (GetCurrentThreadId() == heldThread.load()) {
            heldThread = 0;  // the first set call only
            SetEvent(inside);
            WaitForSingleObject(release, kGuardMs);
        }
        return std::vector<uint32_t>{};
    });

    std::atomic<bool> heldDone{false};
    std::thread held([&] {
        heldThread = GetCurrentThreadId();
        const char text[] = "held";
        Send(text, 4);
        heldDone = true;
    });
    // A message that sets no line never stops in the observer: then there is nothing to hold.
    if (!tb::WaitUntil(
            [&] { return WaitForSingleObject(inside, 0) == WAIT_OBJECT_0 || heldDone.load(); },
            kGuardMs) ||
        heldDone) {
        ADD_FAILURE() << "the message did not stop inside a set-interrupt call";
        SetEvent(release);
        held.join();
        CloseHandle(inside);
        CloseHandle(release);
        return;
    }

    std::atomic<bool> otherStarted{false}, otherDone{false};
    std::thread other([&] {
        otherStarted = true;
        c.action(*dev);
        otherDone = true;
    });
    EXPECT_TRUE(tb::WaitUntil([&] { return otherStarted.load(); }, kGuardMs));
    const bool cameThrough = tb::WaitUntil(
        [&] {
            return otherDone.load() || LoadWord(state().producer) != 1u ||
                   LoadWord(state().status) != 1u;
        },
        kHeldMs);
    EXPECT_FALSE(cameThrough) << "it went ahead while a message was being placed: producer "
                              << state().producer << ", status " << state().status;
    EXPECT_FALSE(heldDone.load());

    SetEvent(release);
    EXPECT_TRUE(tb::WaitUntil([&] { return heldDone.load() && otherDone.load(); }, kGuardMs));
    held.join();
    other.join();
    dev->ObserveIrq(nullptr);
    CloseHandle(inside);
    CloseHandle(release);
    EXPECT_EQ(c.producer, state().producer);
    EXPECT_EQ(c.status, state().status);
    EXPECT_EQ(static_cast<int>(c.status & 1u), dev->irqLevel());
}

INSTANTIATE_TEST_SUITE_P(
    Others, InputHeldCaller,
    ::testing::Values(
        HeldCase{"SecondMessage",
                 [](tb::Device&) {
                     const char text[] = "other";
                     Enqueue()(text, 5);
                 },
                 2, 1},
        HeldCase{"GuestStatusWrite", [](tb::Device& dev) { dev.Write32(0x04, 0); }, 1, 0},
        // The destructor returns only once the message is placed; the export refuses after it.
        HeldCase{"Destruction",
                 [](tb::Device& dev) {
                     dev.Destruct();
                     const char text[] = "late";
                     Enqueue()(text, 4);
                 },
                 1, 1}),
    [](const ::testing::TestParamInfo<HeldCase>& info) { return std::string(info.param.name); });

}  // namespace
