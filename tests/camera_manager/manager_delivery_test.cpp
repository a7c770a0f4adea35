// The worker at work: start and stop messages, frame requests served by frame-ready messages, the
// messages that drop a request, frames that do not fit, and front ends that go away.
#include "tests/camera_manager/manager_fixture.h"

namespace {

using namespace camera_manager_test;

std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
    std::vector<uint8_t> bytes(words.size() * 4);
    std::memcpy(bytes.data(), words.begin(), bytes.size());
    return bytes;
}

TEST_F(CameraManagerTest, WithoutAFrontEndStartAndStopAreFalseAndPostsFail) {
    EXPECT_FALSE(manager->StartStreaming(640, 480));
    EXPECT_FALSE(manager->StopStreaming());
    CameraFrameRequest request = {};
    EXPECT_EQ(-1, manager->PostFrameRequest(&request));
    ASSERT_TRUE(manager->Init());
    EXPECT_FALSE(manager->StartStreaming(640, 480));
    EXPECT_EQ(-1, manager->PostFrameRequest(&request)) << "no request port before a connect";
}

TEST_F(CameraManagerTest, StartAndStopGoOutAsTheirSixWords) {
    Client client;
    StartWithClient(client);
    client.ArmRead();
    ASSERT_TRUE(manager->StartStreaming(640, 480));
    EXPECT_EQ(Words({0, 3, 640, 480, 30, 0}), client.Collect());
    client.ArmRead();
    ASSERT_TRUE(manager->StopStreaming());
    EXPECT_EQ(Words({0, 4, 0, 0, 0, 0}), client.Collect());
}

TEST_F(CameraManagerTest, AFrontEndThatNeverReadsFailsTheStartWithinItsTimeLimit) {
    Client client;
    StartWithClient(client);
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(manager->StartStreaming(640, 480));
    EXPECT_LT(GetTickCount64() - start, 3000u);
    // The connection is still there for a front end that reads after all.
    client.ArmRead();
    EXPECT_TRUE(manager->StopStreaming());
    EXPECT_EQ(Words({0, 4, 0, 0, 0, 0}), client.Collect());
}

TEST_F(CameraManagerTest, RequestIsServedByTheNextFrameReadyMessage) {
    Client client;
    StartWithClient(client);
    GuardedBuffer slot(kSlot);
    uint32_t slotWord = 7;
    int owner = 0;
    ASSERT_EQ(0, manager->PostFrameRequest(NewRequest(2, slot.data(), kSlot, &slotWord, &owner)));
    client.PlaceFrame(9, 1000);
    ASSERT_TRUE(client.Announce(3, 1000));
    ASSERT_TRUE(tb::WaitUntil([] { return Recorder::Get().count() == 1; }, kWaitMs));
    const Completion done = Recorder::Get().done()[0];
    EXPECT_EQ(&owner, done.owner);
    EXPECT_EQ(&slotWord, done.slotWord);
    EXPECT_EQ(2u, done.index);
    EXPECT_TRUE(HoldsPattern(slot.data(), 9, 1000));
    EXPECT_TRUE(AllBytes(slot.data() + 1000, 0xEE, kSlot - 1000)) << "only n bytes copied";
    EXPECT_EQ(0u, client.ReadyWord());
}

TEST_F(CameraManagerTest, FourRequestsAreServedByFourMessagesInPostingOrder) {
    Client client;
    StartWithClient(client);
    std::vector<std::unique_ptr<GuardedBuffer>> slots;
    uint32_t words[4] = {};
    for (uint32_t i = 0; i < 4; ++i) {
        slots.emplace_back(new GuardedBuffer(kSlot));
        ASSERT_EQ(0, manager->PostFrameRequest(
                         NewRequest(i, slots[i]->data(), kSlot, &words[i], nullptr)));
    }
    for (uint32_t f = 0; f < 4; ++f) {
        ASSERT_TRUE(tb::WaitUntil([&] { return client.ReadyWord() == 0; }, kWaitMs));
        client.PlaceFrame(f * 50, 4096);
        ASSERT_TRUE(client.Announce(3, 4096));
        ASSERT_TRUE(tb::WaitUntil([&] { return Recorder::Get().count() == f + 1; }, kWaitMs));
    }
    const std::vector<Completion> done = Recorder::Get().done();
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(i, done[i].index);
        EXPECT_EQ(&words[i], done[i].slotWord);
        EXPECT_TRUE(HoldsPattern(slots[i]->data(), i * 50, 4096));
    }
}

TEST_F(CameraManagerTest, AFrameWithNoRequestWithinHalfASecondIsGivenUp) {
    Client client;
    StartWithClient(client);
    client.PlaceFrame(1, 64);
    const ULONGLONG start = GetTickCount64();
    ASSERT_TRUE(client.Announce(3, 64));
    ASSERT_TRUE(tb::WaitUntil([&] { return client.ReadyWord() == 0; }, kWaitMs));
    EXPECT_GE(GetTickCount64() - start, 450u);
    // A request posted afterwards waits for the next message.
    GuardedBuffer slot(kSlot);
    uint32_t word = 0;
    ASSERT_EQ(0, manager->PostFrameRequest(NewRequest(0, slot.data(), kSlot, &word, nullptr)));
    client.PlaceFrame(2, 64);
    ASSERT_TRUE(client.Announce(3, 64));
    ASSERT_TRUE(tb::WaitUntil([] { return Recorder::Get().count() == 1; }, kWaitMs));
    EXPECT_TRUE(HoldsPattern(slot.data(), 2, 64));
}

TEST_F(CameraManagerTest, MessagesWithoutAReadyFrameEachDropOneRequest) {
    Client client;
    StartWithClient(client);
    GuardedBuffer slot(kSlot);
    uint32_t words[4] = {};
    // The ready word is read when the worker handles the message, so the row that leaves it 0
    // comes last and is followed by two messages that drop requests too: once the second has
    // been taken, the worker is past the first row's handling.
    const struct {
        const char* what;
        uint32_t readyWord;
        uint32_t type;
        DWORD length;
    } kDropping[] = {
        {"stop type", 1, 4, 24},        {"unknown type", 1, 0x12345, 24},
        {"type word missing", 1, 3, 4}, {"ready word 0", 0, 3, 24},
        {"filler", 0, 0, 24},           {"filler", 0, 0, 24},
    };
    for (const auto& row : kDropping) {
        SCOPED_TRACE(row.what);
        // Queued first, so the message takes this request and no other.
        ASSERT_EQ(0,
                  manager->PostFrameRequest(NewRequest(1, slot.data(), kSlot, &words[1], nullptr)));
        client.PlaceFrame(3, 128, row.readyWord);
        const uint32_t message[6] = {0, row.type, 0, 0, 0, 128};
        ASSERT_TRUE(client.Send(message, row.length));
    }
    // A good message now finds the request posted after it, not one of the dropped.
    ASSERT_EQ(0, manager->PostFrameRequest(NewRequest(3, slot.data(), kSlot, &words[3], nullptr)));
    client.PlaceFrame(4, 128);
    ASSERT_TRUE(client.Announce(3, 128));
    ASSERT_TRUE(tb::WaitUntil([] { return Recorder::Get().count() == 1; }, kWaitMs));
    EXPECT_EQ(3u, Recorder::Get().done()[0].index);
    EXPECT_TRUE(HoldsPattern(slot.data(), 4, 128));
}

TEST_F(CameraManagerTest, FrameSizesAreCutToTheSlotAndTheSection) {
    Client client;
    StartWithClient(client);
    const struct {
        const char* what;
        uint32_t slotSize;
        DWORD length;
        uint32_t byteCount;
        uint32_t copied;
    } kCases[] = {
        {"byte count 0", kSlot, 24, 0, 0},
        {"past the slot", kSlot, 24, kSlot + 1, kSlot},
        // Right after a message with a byte count: the words a short message leaves out are 0,
        // not what the read buffer still holds.
        {"short message: no byte count", kSlot, 8, 5000, 0},
        {"past everything", kSlot, 24, 0xFFFFFFFFu, kSlot},
        {"past the section", 0x97000, 24, 0x97000, kFrameRoom},
    };
    for (const auto& row : kCases) {
        SCOPED_TRACE(row.what);
        Recorder::Get().Clear();
        GuardedBuffer slot(row.slotSize);
        uint32_t word = 0;
        ASSERT_EQ(
            0, manager->PostFrameRequest(NewRequest(0, slot.data(), row.slotSize, &word, nullptr)));
        client.PlaceFrame(5, kFrameRoom);
        const uint32_t message[6] = {0, 3, 0, 0, 0, row.byteCount};
        ASSERT_TRUE(client.Send(message, row.length));
        ASSERT_TRUE(tb::WaitUntil([] { return Recorder::Get().count() == 1; }, kWaitMs));
        EXPECT_TRUE(HoldsPattern(slot.data(), 5, row.copied));
        EXPECT_TRUE(AllBytes(slot.data() + row.copied, 0xEE, row.slotSize - row.copied));
    }
}

TEST_F(CameraManagerTest, AFrontEndThatClosesEndsItsConnectionAndTheRequestPort) {
    Client client;
    StartWithClient(client);
    GuardedBuffer slot(kSlot);
    uint32_t word = 0;
    ASSERT_EQ(0, manager->PostFrameRequest(NewRequest(0, slot.data(), kSlot, &word, nullptr)));
    client.SetReadyWord(1);
    client.Close();
    ASSERT_TRUE(tb::WaitUntil([&] { return Probe::Current(*manager) == nullptr; }, kWaitMs));
    ASSERT_TRUE(tb::WaitUntil([&] { return Probe::RequestPort(*manager) == nullptr; }, kWaitMs));
    // The worker clears the ready word just after it has closed the connection.
    EXPECT_TRUE(tb::WaitUntil([&] { return client.ReadyWord() == 0; }, kWaitMs));
    CameraFrameRequest request = {};
    EXPECT_EQ(-1, manager->PostFrameRequest(&request));
    EXPECT_FALSE(manager->StartStreaming(1, 1));
    EXPECT_EQ(0u, Recorder::Get().count()) << "the queued request was released undelivered";

    // The next front end is served.
    Client next;
    ConnectAnother(next);
    next.ArmRead();
    EXPECT_TRUE(manager->StartStreaming(320, 240));
    EXPECT_EQ(Words({0, 3, 320, 240, 30, 0}), next.Collect());
}

TEST_F(CameraManagerTest, AMessageOverThirtyTwoBytesClosesOnlyItsConnection) {
    Client client;
    StartWithClient(client);
    const uint8_t tooLong[40] = {0, 0, 0, 0, 3};
    client.Send(tooLong, sizeof(tooLong));  // fails once the manager drops us
    ASSERT_TRUE(tb::WaitUntil([&] { return Probe::Current(*manager) == nullptr; }, kWaitMs));

    // A front end that sends too much at once, before its first read, is dropped the same way.
    Client eager;
    ASSERT_TRUE(tb::WaitUntil([&] { return eager.Open(); }, kWaitMs));
    eager.Send(tooLong, sizeof(tooLong));
    eager.ArmRead();
    EXPECT_TRUE(eager.Collect(3000).empty()) << "dropped";

    ASSERT_TRUE(tb::WaitUntil([&] { return Probe::Current(*manager) == nullptr; }, kWaitMs));
    Client next;
    ConnectAnother(next);
    next.ArmRead();
    EXPECT_TRUE(manager->StartStreaming(1, 2));
    EXPECT_EQ(Words({0, 3, 1, 2, 30, 0}), next.Collect());
    EXPECT_FALSE(Probe::WorkerEnded(*manager));
}

TEST_F(CameraManagerTest, StartGoesToTheLastFrontEndAndFramesComeFromEither) {
    Client first, second;
    StartWithClient(first);
    ConnectAnother(second);
    second.ArmRead();
    ASSERT_TRUE(manager->StartStreaming(8, 6));
    EXPECT_EQ(Words({0, 3, 8, 6, 30, 0}), second.Collect());

    GuardedBuffer slot(kSlot);
    uint32_t word = 0;
    size_t served = 0;
    for (Client* from : {&first, &second}) {
        const uint32_t seed = from == &first ? 11 : 22;
        ASSERT_EQ(0, manager->PostFrameRequest(NewRequest(0, slot.data(), kSlot, &word, nullptr)));
        from->PlaceFrame(seed, 256);
        ASSERT_TRUE(from->Announce(3, 256));
        ASSERT_TRUE(tb::WaitUntil([&] { return Recorder::Get().count() == served + 1; }, kWaitMs));
        ++served;
        EXPECT_TRUE(HoldsPattern(slot.data(), seed, 256));
    }

    // Closing the one that is not current still ends streaming for both.
    first.Close();
    ASSERT_TRUE(tb::WaitUntil([&] { return Probe::Current(*manager) == nullptr; }, kWaitMs));
    EXPECT_EQ(nullptr, Probe::RequestPort(*manager));
    EXPECT_FALSE(manager->StartStreaming(8, 6));
}

// A connect that completes with an error: its instance is closed and forgotten, and start and
// stop have no front end any more; the request port stays, and no instance listens.
TEST_F(CameraManagerTest, AConnectThatFailsClosesItsInstanceAndClearsTheCurrentFrontEnd) {
    Client client;
    StartWithClient(client);
    const HANDLE port = Probe::RequestPort(*manager);
    const std::shared_ptr<CameraManager::Connection> listening = Probe::Listening(*manager);
    ASSERT_NE(nullptr, listening);
    ASSERT_TRUE(CancelIoEx(listening->pipe, &listening->overlapped));
    ASSERT_TRUE(tb::WaitUntil([&] { return Probe::Current(*manager) == nullptr; }, kWaitMs));
    ASSERT_TRUE(tb::WaitUntil([&] { return listening->pipe == nullptr; }, kWaitMs));
    EXPECT_FALSE(manager->StartStreaming(1, 1));
    EXPECT_EQ(port, Probe::RequestPort(*manager));
    Client late;
    EXPECT_FALSE(late.Open()) << "an instance still listens";
    EXPECT_FALSE(Probe::WorkerEnded(*manager));
}

// Requests released with a closed port give their places back: after as many as may wait at
// once have been drained, the next one still reaches the worker.
TEST_F(CameraManagerTest, RequestsDrainedWithAClosedPortGiveTheirPlacesBack) {
    Client first;
    StartWithClient(first);
    GuardedBuffer slot(kSlot);
    uint32_t word = 0;
    for (uint32_t i = 0; i < 64; ++i) {
        ASSERT_EQ(0, manager->PostFrameRequest(NewRequest(i, slot.data(), kSlot, &word, nullptr)));
    }
    first.Close();
    EXPECT_TRUE(tb::WaitUntil([&] { return Probe::QueuedRequests(*manager) == 0; }, kWaitMs))
        << Probe::QueuedRequests(*manager) << " still counted";
    Client next;
    ConnectAnother(next);
    ASSERT_EQ(0, manager->PostFrameRequest(NewRequest(99, slot.data(), kSlot, &word, nullptr)));
    next.PlaceFrame(3, 64);
    ASSERT_TRUE(next.Announce(3, 64));
    ASSERT_TRUE(tb::WaitUntil([] { return Recorder::Get().count() == 1; }, kWaitMs));
    EXPECT_EQ(99u, Recorder::Get().done()[0].index) << "none of the drained ones";
}

TEST_F(CameraManagerTest, RequestsOnAReplacedPortAreReleasedUndelivered) {
    Client first, second;
    StartWithClient(first);
    GuardedBuffer slot(kSlot);
    uint32_t word = 0;
    ASSERT_EQ(0, manager->PostFrameRequest(NewRequest(1, slot.data(), kSlot, &word, nullptr)));
    ConnectAnother(second);  // a new request port replaces the one holding slot 1's request
    ASSERT_EQ(0, manager->PostFrameRequest(NewRequest(2, slot.data(), kSlot, &word, nullptr)));
    second.PlaceFrame(6, 64);
    ASSERT_TRUE(second.Announce(3, 64));
    ASSERT_TRUE(tb::WaitUntil([] { return Recorder::Get().count() == 1; }, kWaitMs));
    EXPECT_EQ(2u, Recorder::Get().done()[0].index);
}

TEST_F(CameraManagerTest, AFloodOfRequestsIsBoundedAndTheExcessDroppedAtOnce) {
    Client client;
    StartWithClient(client);
    GuardedBuffer slot(kSlot);
    uint32_t word = 0;
    // Far more requests than a guest with four slots ever has waiting; each post succeeds.
    constexpr uint32_t kFlood = 1000;
    const uint32_t kept = 64;  // the most requests that may wait at once
    ASSERT_LT(kept, kFlood);
    for (uint32_t i = 0; i < kFlood; ++i) {
        ASSERT_EQ(0, manager->PostFrameRequest(NewRequest(i, slot.data(), kSlot, &word, nullptr)));
    }
    // The ones kept are served in posting order, one message each...
    for (uint32_t f = 0; f < kept; ++f) {
        ASSERT_TRUE(tb::WaitUntil([&] { return client.ReadyWord() == 0; }, kWaitMs));
        client.PlaceFrame(f, 16);
        ASSERT_TRUE(client.Announce(3, 16));
        ASSERT_TRUE(tb::WaitUntil([&] { return Recorder::Get().count() == f + 1; }, kWaitMs));
        ASSERT_EQ(f, Recorder::Get().done()[f].index);
    }
    // ...and a request posted now is the next in line: the rest were released at once.
    ASSERT_EQ(0, manager->PostFrameRequest(NewRequest(5000, slot.data(), kSlot, &word, nullptr)));
    ASSERT_TRUE(tb::WaitUntil([&] { return client.ReadyWord() == 0; }, kWaitMs));
    client.PlaceFrame(1, 16);
    ASSERT_TRUE(client.Announce(3, 16));
    ASSERT_TRUE(tb::WaitUntil([&] { return Recorder::Get().count() == kept + 1; }, kWaitMs));
    EXPECT_EQ(5000u, Recorder::Get().done()[kept].index);
}

}  // namespace
