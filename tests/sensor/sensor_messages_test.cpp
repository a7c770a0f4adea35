// Messages both ways: a host sender blocked until the guest has consumed its message, guest
// records queued for host readers, and the release of blocked callers when the device goes.
#include <windows.h>

#include <cstdarg>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "testbench/failing_import.h"
#include "tests/sensor/sensor_fixture.h"

namespace {

using namespace sensor_test;

// ---------------------------------------------------------------------------------------------
// Host to guest

TEST_F(SensorDevice, LongestMessageFillsTheHostToGuestHalf) {
    std::memset(page(), 0xCC, kPageSize);
    const Record message = Pattern(6, 2044);
    auto sender = Send(message);
    ASSERT_TRUE(dev->WaitIrqLevel(1, kReturnsMs));
    EXPECT_EQ(2044u, HostToGuestLength());
    EXPECT_EQ(0, std::memcmp(message.data(), HostToGuestBytes(), 2044));
    EXPECT_EQ(0xCC, page()[0x800]) << "the guest-to-host half is not touched";
    EXPECT_EQ(1u, state().status);
    ASSERT_EQ(0, dev->Write32(kRegConsumed, 0));
    ASSERT_TRUE(sender->Wait(kReturnsMs));
    EXPECT_EQ(2044u, sender->result());
}

// What the guest finds when the line goes up: the length word and the whole message already.
TEST_F(SensorDevice, LineRisesOnlyOnceTheLengthWordAndTheMessageAreWritten) {
    std::memset(page(), 0xCC, kPageSize);
    const Record message = Pattern(5, 2044);
    dev->ObserveIrq([this](int) {
        std::vector<uint32_t> seen(1 + 2044 / 4);
        std::memcpy(seen.data(), page() + 0x000, 4 + 2044);
        return seen;
    });
    auto sender = Send(message);
    ASSERT_TRUE(dev->WaitIrqLevel(1, kReturnsMs));
    ASSERT_EQ(0, dev->Write32(kRegConsumed, 0));
    ASSERT_TRUE(sender->Wait(kReturnsMs));
    const std::vector<tb::Device::IrqSnapshot> snapshots = dev->irqSnapshots();
    ASSERT_EQ(1u, snapshots.size());
    EXPECT_EQ(1, snapshots[0].level);
    EXPECT_EQ(2044u, snapshots[0].seen[0]) << "the length word";
    EXPECT_EQ(0, std::memcmp(message.data(), snapshots[0].seen.data() + 1, 2044)) << "the message";
}

TEST_F(SensorDevice, ShortMessageLeavesTheRestOfTheHalfAsItWas) {
    std::memset(page(), 0xCC, kPageSize);
    auto sender = Send(Record{'o', 'k'});
    ASSERT_TRUE(dev->WaitIrqLevel(1, kReturnsMs));
    EXPECT_EQ(2u, HostToGuestLength());
    EXPECT_EQ(0, std::memcmp("ok\xCC", HostToGuestBytes(), 3));
    ASSERT_EQ(0, dev->Write32(kRegConsumed, 0));
    ASSERT_TRUE(sender->Wait(kReturnsMs));
    EXPECT_EQ(2u, sender->result());
}

TEST_F(SensorDevice, LengthsOutsideOneTo2044AreRefusedWithoutTouchingThePage) {
    const Record message = Pattern(7, 2045);
    const struct {
        uint32_t length;
        const char* shown;  // the length as the line prints it
    } kCases[] = {{2045, "2045"}, {0, "0"}, {0xFFFFFFFFu, "-1"}, {0x80000000u, "-2147483648"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.shown);
        tb::LogClear();
        AsyncCall call([&] { return Enqueue()(message.data(), c.length); });
        ASSERT_TRUE(call.Wait(kReturnsMs)) << "refused at once, not sent";
        EXPECT_EQ(0u, call.result());
        EXPECT_EQ((Lines{std::string("SensorEnqueueMessage -> Cannot enqueue message of len ") +
                         c.shown + ". max allowed len 2044"}),
                  tb::LogMessages());
    }
    tb::LogClear();
    EXPECT_EQ(0u, Enqueue()(nullptr, 4)) << "no message to copy";
    EXPECT_EQ((Lines{tb::Format(kBadLength, "SensorEnqueueMessage", 4, 2044)}), tb::LogMessages());
    EXPECT_EQ(0u, HostToGuestLength());
    EXPECT_EQ(0u, state().status);
    EXPECT_TRUE(dev->irqHistory().empty());
}

TEST_F(SensorDevice, SenderReturnsOnlyAfterTheConsumedWrite) {
    auto sender = Send(Pattern(8, 20));
    ASSERT_TRUE(dev->WaitIrqLevel(1, kReturnsMs));
    EXPECT_FALSE(sender->Wait(kStaysBlockedMs));

    ASSERT_EQ(0, dev->Write32(kRegAcknowledge, 0));
    EXPECT_EQ(0, dev->irqLevel());
    EXPECT_EQ(0u, state().status);
    EXPECT_FALSE(sender->Wait(kStaysBlockedMs)) << "the acknowledge alone releases nobody";

    ASSERT_EQ(0, dev->Write32(kRegConsumed, 0x1234));
    ASSERT_TRUE(sender->Wait(kReturnsMs));
    EXPECT_EQ(20u, sender->result());
    EXPECT_EQ((std::vector<int>{1, 0}), dev->irqHistory()) << "the sender never lowers the line";
    EXPECT_TRUE(tb::LogMessages().empty());
}

// The consumed write is remembered: the next sender raises the line and returns at once.
TEST_F(SensorDevice, ConsumedWriteWithNoSenderLetsTheNextSenderThrough) {
    ASSERT_EQ(0, dev->Write32(kRegConsumed, 0));
    const Record message = Pattern(9, 7);
    EXPECT_EQ(7u, Enqueue()(message.data(), 7));
    EXPECT_EQ((std::vector<int>{1}), dev->irqHistory());
    EXPECT_EQ(7u, HostToGuestLength());

    auto next = Send(message);
    EXPECT_FALSE(next->Wait(kStaysBlockedMs)) << "only one consumed write was remembered";
    ASSERT_EQ(0, dev->Write32(kRegConsumed, 0));
    ASSERT_TRUE(next->Wait(kReturnsMs));
}

TEST_F(SensorDevice, SecondSenderWritesTheHalfOnlyAfterTheFirstWasConsumed) {
    const Record first = Pattern(20, 10);
    const Record second = Pattern(21, 30);
    auto a = Send(first);
    ASSERT_TRUE(dev->WaitIrqLevel(1, kReturnsMs));
    auto b = Send(second);
    EXPECT_FALSE(b->Wait(kStaysBlockedMs));
    EXPECT_EQ(10u, HostToGuestLength());
    EXPECT_EQ(0, std::memcmp(first.data(), HostToGuestBytes(), 10));
    EXPECT_EQ(1u, dev->irqSetCount());

    ASSERT_EQ(0, dev->Write32(kRegAcknowledge, 0));
    ASSERT_EQ(0, dev->Write32(kRegConsumed, 0));
    ASSERT_TRUE(a->Wait(kReturnsMs));
    EXPECT_EQ(10u, a->result());
    ASSERT_TRUE(dev->WaitIrqSetCount(3, kReturnsMs));
    EXPECT_EQ(1, dev->irqLevel());
    EXPECT_EQ(30u, HostToGuestLength());
    EXPECT_EQ(0, std::memcmp(second.data(), HostToGuestBytes(), 30));
    EXPECT_FALSE(b->Done());

    ASSERT_EQ(0, dev->Write32(kRegConsumed, 0));
    ASSERT_TRUE(b->Wait(kReturnsMs));
    EXPECT_EQ(30u, b->result());
    EXPECT_EQ((std::vector<int>{1, 0, 1}), dev->irqHistory());
}

// ---------------------------------------------------------------------------------------------
// Guest to host

TEST_F(SensorDevice, CapacityBelowARecordIsRefusedAndLeavesTheQueue) {
    GuestRecord(Pattern(30));
    Record buffer(36, 0xEE);
    EXPECT_EQ(0u, Dequeue()(buffer.data(), 35));
    EXPECT_EQ(0u, Dequeue()(buffer.data(), 0));
    EXPECT_EQ(0u, Dequeue()(nullptr, 36));
    EXPECT_EQ((Lines{tb::Format(kTooShort, "SensorDequeueMessage", 35),
                     tb::Format(kTooShort, "SensorDequeueMessage", 0),
                     tb::Format(kTooShort, "SensorDequeueMessage", 36)}),
              tb::LogMessages());
    EXPECT_EQ(Record(36, 0xEE), buffer);
    EXPECT_EQ(1u, state().queue->size());
    EXPECT_EQ(Pattern(30), TakeNow()) << "capacity 36 is enough";
}

TEST_F(SensorDevice, ReaderReceivesThirtySixBytesWhateverItsCapacity) {
    GuestRecord(Pattern(31));
    Record buffer(100, 0xEE);
    EXPECT_EQ(36u, Dequeue()(buffer.data(), 100));
    EXPECT_EQ(Pattern(31), Record(buffer.begin(), buffer.begin() + 36));
    EXPECT_EQ(Record(64, 0xEE), Record(buffer.begin() + 36, buffer.end()));
}

TEST_F(SensorDevice, RecordsQueuedBeforeAnyReaderComeOutInOrderThenTheNextReaderWaits) {
    GuestRecord(Pattern(40));
    GuestRecord(Pattern(41));
    GuestRecord(Pattern(42));
    EXPECT_EQ(Pattern(40), TakeNow());
    EXPECT_EQ(Pattern(41), TakeNow());
    EXPECT_EQ(Pattern(42), TakeNow());

    AsyncReader fourth;
    EXPECT_FALSE(fourth.Wait(kStaysBlockedMs));
    GuestRecord(Pattern(43));
    ASSERT_TRUE(fourth.Wait(kReturnsMs));
    EXPECT_EQ(36u, fourth.result());
    EXPECT_EQ(Pattern(43), fourth.record());
    EXPECT_TRUE(tb::LogMessages().empty());
}

constexpr char kDroppingBegins[] =
    "SensorQueueGuestMessage -> Record queue is full (4096 records): dropping guest records";
std::string DroppingEnds(unsigned dropped) {
    return "SensorQueueGuestMessage -> Record queue has room again; guest records dropped: " +
           std::to_string(dropped);
}

// A guest that writes records while nobody reads fills the queue to its bound; the records past
// it are dropped, the queued ones come out in order, and the queue takes records again once read.
// The first record dropped logs one line, the next record queued one more with the count.
TEST_F(SensorDevice, RecordsPastTheQueueBoundAreDroppedAndTheQueuedOnesKept) {
    for (uint32_t i = 0; i < kQueueBound; ++i) {
        GuestRecord(Pattern(static_cast<uint8_t>(i)));
    }
    EXPECT_TRUE(tb::LogMessages().empty()) << "nothing dropped up to the bound";
    for (uint32_t i = 0; i < 100; ++i) {
        GuestRecord(Pattern(static_cast<uint8_t>(i + 1)));
    }
    EXPECT_EQ((Lines{kDroppingBegins}), tb::LogMessages()) << "one line for the 100 dropped";
    for (uint32_t i = 0; i < kQueueBound; ++i) {
        ASSERT_EQ(Pattern(static_cast<uint8_t>(i)), TakeNow()) << "record " << i;
    }
    AsyncReader next;
    EXPECT_FALSE(next.Wait(kStaysBlockedMs)) << "the records past the bound were dropped";
    GuestRecord(Pattern(200, 20));
    ASSERT_TRUE(next.Wait(kReturnsMs));
    Record expected = Pattern(200, 20);
    expected.resize(36, 0);
    EXPECT_EQ(expected, next.record());
    GuestRecord(Pattern(201));
    EXPECT_EQ((Lines{kDroppingBegins, DroppingEnds(100)}), tb::LogMessages())
        << "the count once, when a record is queued again";

    // A second time the bound is reached: the lines again, counted from 0.
    tb::LogClear();
    for (uint32_t i = 1; i < kQueueBound; ++i) {
        GuestRecord(Pattern(static_cast<uint8_t>(i)));
    }
    EXPECT_TRUE(tb::LogMessages().empty());
    GuestRecord(Pattern(202));
    EXPECT_EQ((Lines{kDroppingBegins}), tb::LogMessages());
    EXPECT_EQ(Pattern(201), TakeNow());
    GuestRecord(Pattern(203));
    EXPECT_EQ((Lines{kDroppingBegins, DroppingEnds(1)}), tb::LogMessages());
    EXPECT_EQ(kQueueBound, state().queue->size());
}

// Holds the library's formatting of a log line whose format holds the text, on the thread that
// logs it, until released: a vCPU stopped at its logging call. One at a time; only the first such
// line is held.
class HeldLogLine {
  public:
    explicit HeldLogLine(const char* text) : hook_("_vsnprintf", Format, "msvcrt.dll") {
        Held().text = text;
        Held().original = hook_.original();
        Held().taken = 0;
        Held().point.Reset();
    }
    ~HeldLogLine() { Release(); }
    HeldLogLine(const HeldLogLine&) = delete;
    HeldLogLine& operator=(const HeldLogLine&) = delete;

    bool armed() const { return hook_.armed(); }
    bool WaitUntilHeld(DWORD ms) const { return Held().point.WaitReached(ms); }
    void Release() { Held().point.LetGo(); }

  private:
    using Fn = int(__cdecl*)(char*, size_t, const char*, va_list);
    // Made once and never closed: a thread still inside the hook after the object finds them.
    struct State {
        const char* text = nullptr;
        Fn original = nullptr;
        volatile LONG taken = 0;
        tb::HoldPoint point;
    };
    static State& Held() {
        static State state;
        return state;
    }
    static int __cdecl Format(char* buffer, size_t size, const char* format, va_list args) {
        State& state = Held();
        if (std::strstr(format, state.text) != nullptr &&
            InterlockedExchange(&state.taken, 1) == 0) {
            state.point.Hold(INFINITE);
        }
        return state.original(buffer, size, format, args);
    }
    const tb::ImportHook<Fn> hook_;
};

// Two vCPUs: the first drops a record at the bound and is held at its line; a host reader then
// makes room and the second queues a record. The line that says records are being dropped comes
// before the one that says the queue has room again, as the drop came before the room.
TEST_F(SensorDevice, DropLinesComeInTheOrderOfWhatTheyReport) {
    for (uint32_t i = 0; i < kQueueBound; ++i) {
        GuestRecord(Pattern(static_cast<uint8_t>(i)));
    }
    tb::LogClear();
    HeldLogLine held("dropping guest records");
    ASSERT_TRUE(held.armed());
    const auto vcpuRecord = [this] {
        return std::unique_ptr<AsyncCall>(new AsyncCall(
            [this] { return static_cast<uint32_t>(dev->Write32(kRegRecordReady, 0)); }));
    };
    const std::unique_ptr<AsyncCall> first = vcpuRecord();
    ASSERT_TRUE(held.WaitUntilHeld(kReturnsMs));

    // Neither the reader nor, after it, the second vCPU may get past the pending line.
    AsyncReader reader;
    const bool readerPassed = reader.Wait(kStaysBlockedMs);
    std::unique_ptr<AsyncCall> second;
    if (readerPassed) {
        second = vcpuRecord();
        second->Wait(kStaysBlockedMs);
    }
    held.Release();
    ASSERT_TRUE(first->Wait(kReturnsMs));
    ASSERT_TRUE(reader.Wait(kReturnsMs));
    if (second == nullptr) {
        second = vcpuRecord();
    }
    ASSERT_TRUE(second->Wait(kReturnsMs));
    EXPECT_FALSE(readerPassed) << "a record was taken while the drop's line was still to come";
    EXPECT_EQ((Lines{kDroppingBegins, DroppingEnds(1)}), tb::LogMessages());
    EXPECT_EQ(Pattern(0), reader.record());
}

// Records dropped since the last one queued are counted when the device goes, since no record
// queued afterwards will count them.
TEST_F(SensorDevice, DestructionLogsTheDropsNotCountedYet) {
    for (uint32_t i = 0; i < kQueueBound + 5; ++i) {
        GuestRecord(Pattern(static_cast<uint8_t>(i)));
    }
    tb::LogClear();
    ASSERT_TRUE(DestructWithin(*dev, kReturnsMs));
    EXPECT_EQ((Lines{tb::DestructorLine(*dev, "SensorDestruct"),
                     "SensorDestruct -> Guest records dropped since the last one queued: 5"}),
              tb::LogMessages());
}

// The length word counts for at most 36 bytes; bytes behind a shorter record are zero.
TEST_F(SensorDevice, RecordTakesAtMostThirtySixBytesOfTheGuestsLength) {
    const struct {
        uint32_t lengthWord;
        size_t expectedBytes;
    } kCases[] = {{100, 36}, {36, 36}, {8, 8}, {0, 0}, {0xFFFFFFFFu, 36}, {2044, 36}};
    const Record written = Pattern(50, 100);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.lengthWord);
        GuestRecord(written, c.lengthWord);
        Record expected(36, 0);
        std::memcpy(expected.data(), written.data(), c.expectedBytes);
        EXPECT_EQ(expected, TakeNow());
    }
}

// The guest may rewrite the half as soon as its ready write has returned.
TEST_F(SensorDevice, RecordIsCopiedBeforeTheReadyWriteReturns) {
    GuestRecord(Pattern(51));
    GuestRecord(Pattern(52));
    std::memset(page() + kGuestToHost, 0xFF, 0x800);
    EXPECT_EQ(Pattern(51), TakeNow());
    EXPECT_EQ(Pattern(52), TakeNow());
}

TEST_F(SensorDevice, OneRecordReleasesExactlyOneOfTwoWaitingReaders) {
    AsyncReader r1, r2;
    EXPECT_FALSE(r1.Wait(kStaysBlockedMs));
    EXPECT_FALSE(r2.Wait(0));
    GuestRecord(Pattern(60));
    ASSERT_TRUE(tb::WaitUntil([&] { return r1.Done() || r2.Done(); }, kReturnsMs));
    AsyncReader& done = r1.Wait(0) ? r1 : r2;
    AsyncReader& waiting = r1.Wait(0) ? r2 : r1;
    EXPECT_EQ(36u, done.result());
    EXPECT_EQ(Pattern(60), done.record());
    EXPECT_FALSE(waiting.Wait(kStaysBlockedMs));

    GuestRecord(Pattern(61));
    ASSERT_TRUE(waiting.Wait(kReturnsMs));
    EXPECT_EQ(Pattern(61), waiting.record());
}

// The waiting reader is woken by the record, but a reader arriving meanwhile takes it first: the
// first goes back to its wait and returns only with the next record. The test holds the queue
// lock while it queues and takes the record, so the arrival always wins.
TEST_F(SensorDevice, ReaderWhoseRecordWasTakenWaitsAgain) {
    AsyncReader waiter;
    EXPECT_FALSE(waiter.Wait(kStaysBlockedMs));
    EnterCriticalSection(state().queueLock);
    GuestRecord(Pattern(70));
    const Record taken = TakeNow();
    LeaveCriticalSection(state().queueLock);
    EXPECT_EQ(Pattern(70), taken);
    EXPECT_FALSE(waiter.Wait(kStaysBlockedMs)) << "no call returns without a record";

    GuestRecord(Pattern(71));
    ASSERT_TRUE(waiter.Wait(kReturnsMs));
    EXPECT_EQ(36u, waiter.result());
    EXPECT_EQ(Pattern(71), waiter.record());
}

// Two readers, two records queued close together, round after round: both readers return, each
// with one record. (A reader that takes a record with another still queued passes the wake on
// rather than clearing it, for a reader caught between its empty test and its wait; that window is
// too narrow for a test to hit at will, so this checks the outcome only.)
TEST_F(SensorDevice, EveryQueuedRecordReachesAWaitingReader) {
    constexpr int kRounds = 100;
    int stranded = 0;
    for (int round = 0; round < kRounds && stranded == 0; ++round) {
        AsyncReader r1, r2;
        GuestRecord(Pattern(static_cast<uint8_t>(2 * round)));
        GuestRecord(Pattern(static_cast<uint8_t>(2 * round + 1)));
        if (!r1.Wait(kReturnsMs / 2) || !r2.Wait(kReturnsMs / 2)) {
            ++stranded;
            ASSERT_TRUE(DestructWithin(*dev, kReturnsMs));  // releases the stranded reader
        }
    }
    EXPECT_EQ(0, stranded);
    EXPECT_TRUE(state().queue->empty());
}

// Reader A has found the queue empty and stands just before its wait; reader B sleeps. Two
// records come, B takes one, then A goes on: it must find the wake for the other record, not
// sleep beside it. A take that cleared the event with a record left would throw that wake away.
TEST_F(SensorDevice, ReaderCaughtBeforeItsWaitIsNotLeftBesideAQueuedRecord) {
    std::unique_ptr<AsyncReader> a, b;  // outlive the hold, so that its end lets A go first
    tb::HeldWait held(1);
    ASSERT_TRUE(held.armed());
    a.reset(new AsyncReader);
    ASSERT_TRUE(held.WaitUntilHeld(kReturnsMs));
    b.reset(new AsyncReader);
    ASSERT_TRUE(tb::WaitUntil([&] { return held.calls() == 2; }, kReturnsMs)) << "B's wait";

    // Both records are queued before B can take either.
    EnterCriticalSection(state().queueLock);
    GuestRecord(Pattern(72));
    GuestRecord(Pattern(73));
    LeaveCriticalSection(state().queueLock);
    ASSERT_TRUE(b->Wait(kReturnsMs));
    EXPECT_EQ(36u, b->result());
    EXPECT_EQ(Pattern(72), b->record());
    EXPECT_FALSE(a->Done());

    held.Release();
    const bool returned = a->Wait(kReturnsMs);
    if (!returned) {
        ASSERT_TRUE(DestructWithin(*dev, kReturnsMs));  // lets the stranded reader go
    }
    ASSERT_TRUE(returned) << "a reader sleeps beside a queued record";
    EXPECT_EQ(36u, a->result());
    EXPECT_EQ(Pattern(73), a->record());
    EXPECT_TRUE(state().queue->empty());
}

// Two readers both stand just before their waits when two records come, so that the two wakes fall
// on one signal. The reader let go first takes one record; with the other still queued it passes
// the wake on, and the second reader, let go after, finds it.
TEST_F(SensorDevice, ReaderThatLeavesARecordQueuedPassesTheWakeOn) {
    std::unique_ptr<AsyncReader> a, b;  // outlive the hold, so that its end lets them go first
    tb::HeldWait held(1, 2);
    ASSERT_TRUE(held.armed());
    a.reset(new AsyncReader);
    ASSERT_TRUE(held.WaitUntilHeld(kReturnsMs, 0));
    b.reset(new AsyncReader);
    ASSERT_TRUE(held.WaitUntilHeld(kReturnsMs, 1));
    GuestRecord(Pattern(78));
    GuestRecord(Pattern(79));

    held.Release(1);
    ASSERT_TRUE(b->Wait(kReturnsMs));
    EXPECT_EQ(36u, b->result());
    EXPECT_EQ(Pattern(78), b->record());
    held.Release(0);
    const bool returned = a->Wait(kReturnsMs);
    if (!returned) {
        ASSERT_TRUE(DestructWithin(*dev, kReturnsMs));  // lets the stranded reader go
    }
    ASSERT_TRUE(returned) << "a reader sleeps beside a queued record";
    EXPECT_EQ(Pattern(79), a->record());
    EXPECT_TRUE(state().queue->empty());
}

// Readers sleep on the event and on nothing else: a reader that finds records queued takes them
// without a wait, and one that finds the queue empty waits once, until the next record. A signal
// left by records queued while nobody waited would wake the next reader for nothing.
TEST_F(SensorDevice, ReadersWaitOnlyOnAnEmptyQueueAndOnceForEachRecord) {
    tb::HeldWait counted(0);
    ASSERT_TRUE(counted.armed());
    GuestRecord(Pattern(74));
    GuestRecord(Pattern(75));
    EXPECT_EQ(Pattern(74), TakeNow());
    EXPECT_EQ(Pattern(75), TakeNow());
    EXPECT_EQ(0, counted.calls()) << "queued records are taken without a wait";

    AsyncReader reader;
    ASSERT_TRUE(tb::WaitUntil([&] { return counted.calls() == 1; }, kReturnsMs));
    EXPECT_FALSE(reader.Wait(kStaysBlockedMs));
    EXPECT_EQ(1, counted.calls()) << "woken with nothing queued";
    GuestRecord(Pattern(76));
    ASSERT_TRUE(reader.Wait(kReturnsMs));
    EXPECT_EQ(Pattern(76), reader.record());
    EXPECT_EQ(1, counted.calls());

    // The record's wake was taken with it: the next reader sleeps too.
    AsyncReader next;
    ASSERT_TRUE(tb::WaitUntil([&] { return counted.calls() == 2; }, kReturnsMs));
    EXPECT_FALSE(next.Wait(kStaysBlockedMs));
    EXPECT_EQ(2, counted.calls()) << "woken with nothing queued";
    GuestRecord(Pattern(77));
    ASSERT_TRUE(next.Wait(kReturnsMs));
    EXPECT_EQ(Pattern(77), next.record());
}

// ---------------------------------------------------------------------------------------------
// Destruction

// A reader inside its wait when the device goes: the destructor lets it go and returns only once
// it has left, so that nothing of it reaches the instance data the monitor then frees.
TEST_F(SensorDevice, DestructionReturnsOnlyOnceAReaderInsideItsWaitHasLeft) {
    std::unique_ptr<AsyncReader> reader;
    std::unique_ptr<AsyncCall> destruction;
    tb::HeldWait held(1);
    ASSERT_TRUE(held.armed());
    reader.reset(new AsyncReader);
    ASSERT_TRUE(held.WaitUntilHeld(kReturnsMs));
    destruction.reset(new AsyncCall([this] { return static_cast<uint32_t>(dev->Destruct()); }));
    EXPECT_FALSE(destruction->Wait(kStaysBlockedMs)) << "returned with a reader inside";
    EXPECT_FALSE(reader->Done());

    held.Release();
    ASSERT_TRUE(destruction->Wait(kReturnsMs));
    EXPECT_EQ(0u, destruction->result());
    dev->RevokeMemory();
    ASSERT_TRUE(reader->Wait(kReturnsMs));
    EXPECT_EQ(0u, reader->result());
    EXPECT_EQ(1u, tb::LogCount(DequeueRefused()));
}

TEST_F(SensorDevice, DestructionReleasesABlockedSenderAndBlockedReaders) {
    auto sender = Send(Pattern(80, 4));
    ASSERT_TRUE(dev->WaitIrqLevel(1, kReturnsMs));
    auto queuedSender = Send(Pattern(81, 4));
    AsyncReader r1, r2, r3;
    EXPECT_FALSE(r1.Wait(kStaysBlockedMs));
    EXPECT_FALSE(r2.Wait(0) || r3.Wait(0) || queuedSender->Wait(0) || sender->Wait(0));

    tb::LogClear();
    ASSERT_TRUE(DestructWithin(*dev, kReturnsMs));
    for (const AsyncCall* call : {sender.get(), queuedSender.get()}) {
        ASSERT_TRUE(call->Wait(kReturnsMs));
        EXPECT_EQ(0u, call->result());
    }
    for (const AsyncReader* reader : {&r1, &r2, &r3}) {
        ASSERT_TRUE(reader->Wait(kReturnsMs));
        EXPECT_EQ(0u, reader->result());
    }
    EXPECT_EQ(2u, tb::LogCount(EnqueueRefused()));
    EXPECT_EQ(3u, tb::LogCount(DequeueRefused()));
    EXPECT_EQ(4u, HostToGuestLength());
    EXPECT_EQ(0, std::memcmp(Pattern(80, 4).data(), HostToGuestBytes(), 4))
        << "the queued sender never wrote the half";

    // The guest's registers are still served, a record finds no queue to go to, and the exports
    // refuse.
    tb::LogClear();
    GuestRecord(Pattern(82));
    EXPECT_EQ(0, dev->Write32(kRegAcknowledge, 0));
    EXPECT_EQ(nullptr, state().queue) << "the queue went with the device";
    Record buffer(36);
    EXPECT_EQ(0u, Dequeue()(buffer.data(), 36));
    EXPECT_EQ(0u, Enqueue()(buffer.data(), 4));
    EXPECT_EQ((Lines{tb::Format(kNotEnabledYet, "SensorUpdateInterrupt"), DequeueRefused(),
                     EnqueueRefused()}),
              tb::LogMessages());
    EXPECT_EQ(1, dev->irqLevel()) << "the line keeps its level";
}

TEST_F(SensorDevice, DestructionWithNobodyWaitingReturnsAtOnce) {
    GuestRecord(Pattern(90));
    ASSERT_TRUE(DestructWithin(*dev, kReturnsMs));
    EXPECT_EQ(nullptr, state().queue) << "the queue went with the device";
}

}  // namespace
