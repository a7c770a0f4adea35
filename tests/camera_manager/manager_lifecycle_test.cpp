// The camera manager's resources: what Init creates and how it fails, the pipe instances and
// their connect results, a read on a front end that is gone or sent too much, Shutdown with and
// without a worker, and unload.
#include <new>

#include "testbench/child_process.h"

#include "tests/camera_manager/manager_fixture.h"

namespace {

using namespace camera_manager_test;

TEST_F(CameraManagerTest, InitCreatesTheNamedSectionAndAMessagePipeForLocalFrontEnds) {
    ASSERT_TRUE(manager->Init());
    EXPECT_NE(nullptr, Probe::FrameSection(*manager));
    EXPECT_NE(nullptr, Probe::PipePort(*manager));
    EXPECT_NE(nullptr, Probe::WorkerThread(*manager));
    EXPECT_FALSE(Probe::WorkerEnded(*manager));

    // The section by its name is the manager's view, all 0x97000 bytes of it.
    Client client;
    uint8_t* section = client.Section();
    ASSERT_NE(nullptr, section);
    section[kCameraSectionSize - 1] = 0x5A;
    EXPECT_EQ(0x5A, Probe::FrameView(*manager)[kCameraSectionSize - 1]);

    // The pipe by its name: message mode, 255 instances, no buffers.
    ASSERT_TRUE(tb::WaitUntil([&] { return client.Open(); }, kWaitMs));
    DWORD flags = 0, outSize = 1, inSize = 1, instances = 0;
    ASSERT_TRUE(GetNamedPipeInfo(client.pipe(), &flags, &outSize, &inSize, &instances));
    EXPECT_EQ(static_cast<DWORD>(PIPE_TYPE_MESSAGE), flags & PIPE_TYPE_MESSAGE);
    // 255 asks for no limit; the system may report that as 255 or as all ones.
    EXPECT_TRUE(instances == PIPE_UNLIMITED_INSTANCES || instances == 0xFFFFFFFFu) << instances;
    EXPECT_EQ(0u, outSize);
    EXPECT_EQ(0u, inSize);
}

TEST_F(CameraManagerTest, InitFailsAtThePipeWhenAnotherHoldsTheName) {
    HANDLE held = CreateNamedPipeW(PipeName().c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE, 1, 0,
                                   0, 100, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, held);
    EXPECT_FALSE(manager->Init());
    // Section, view and port stay; no instance, no worker.
    EXPECT_NE(nullptr, Probe::FrameSection(*manager));
    EXPECT_NE(nullptr, Probe::FrameView(*manager));
    EXPECT_NE(nullptr, Probe::PipePort(*manager));
    EXPECT_EQ(nullptr, Probe::WorkerThread(*manager));
    EXPECT_EQ(0u, Probe::ConnectionCount(*manager));
    CloseHandle(held);
    manager.reset();  // no worker to shut down
}

TEST_F(CameraManagerTest, InitUsesASectionOfTheSameNameThatAlreadyExists) {
    HANDLE existing = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                         kCameraSectionSize, SectionName().c_str());
    ASSERT_NE(nullptr, existing);
    uint8_t* view = static_cast<uint8_t*>(MapViewOfFile(existing, FILE_MAP_ALL_ACCESS, 0, 0, 0));
    ASSERT_NE(nullptr, view);
    view[0x1c] = 0xA7;
    ASSERT_TRUE(manager->Init());
    EXPECT_EQ(0xA7, Probe::FrameView(*manager)[0x1c]);
    UnmapViewOfFile(view);
    CloseHandle(existing);
}

// A manager with a pipe port and no worker: the pipe instances' halves are driven by hand.
class PipeInstance : public CameraManagerTest {
  protected:
    void SetUp() override {
        CameraManagerTest::SetUp();
        Probe::PipePort(*manager) = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
        ASSERT_NE(nullptr, Probe::PipePort(*manager));
    }
    void TearDown() override {
        manager.reset();  // no worker: nothing to shut down
    }
    // The next packet on the pipe port, if one comes within 200 ms.
    bool NextPacket(ULONG_PTR* key, OVERLAPPED** overlapped) {
        DWORD bytes = 0;
        return GetQueuedCompletionStatus(Probe::PipePort(*manager), &bytes, key, overlapped, 200) ||
               *overlapped != nullptr;
    }
};

TEST_F(PipeInstance, FrontEndConnectedBeforeTheConnectIsHandedToTheWorkerAsConnected) {
    const auto connection = Probe::NewPipeInstance(*manager, false);
    ASSERT_NE(nullptr, connection);
    Client client;
    ASSERT_TRUE(client.Open());  // 535 for the connect below
    ASSERT_TRUE(Probe::Listen(*manager, connection));
    EXPECT_EQ(CameraManager::Connection::kConnectPending, connection->state);
    EXPECT_EQ(1u, Probe::ConnectionCount(*manager));
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    ASSERT_TRUE(NextPacket(&key, &overlapped));
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(connection.get()), key);
    EXPECT_EQ(&connection->overlapped, overlapped);
}

TEST_F(PipeInstance, FrontEndGoneBeforeTheConnectIsHandedOverAndItsFirstReadClosesIt) {
    const auto connection = Probe::NewPipeInstance(*manager, false);
    ASSERT_NE(nullptr, connection);
    {
        Client client;
        ASSERT_TRUE(client.Open());
    }  // 232 for the connect below
    ASSERT_TRUE(Probe::Listen(*manager, connection));
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    ASSERT_TRUE(NextPacket(&key, &overlapped));
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(connection.get()), key);

    // 109 on the read: closed, forgotten, true.
    EXPECT_TRUE(manager->StartRead(*connection));
    EXPECT_EQ(nullptr, connection->pipe);
    EXPECT_EQ(nullptr, connection->overlapped.hEvent);
    EXPECT_EQ(0u, Probe::ConnectionCount(*manager));
    EXPECT_EQ(nullptr, Probe::Current(*manager));
}

TEST_F(PipeInstance, ReadWithALongMessageAlreadyWaitingFailsAndKeepsTheConnection) {
    const auto connection = Probe::NewPipeInstance(*manager, false);
    ASSERT_NE(nullptr, connection);
    Client client;
    ASSERT_TRUE(client.Open());
    ASSERT_TRUE(Probe::Listen(*manager, connection));
    ULONG_PTR key = 0;
    OVERLAPPED* overlapped = nullptr;
    ASSERT_TRUE(NextPacket(&key, &overlapped)) << "the connect, handed over";
    const uint8_t tooLong[40] = {};
    OVERLAPPED write = {};
    write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    WriteFile(client.pipe(), tooLong, sizeof(tooLong), nullptr, &write);  // held until read

    EXPECT_FALSE(manager->StartRead(*connection));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(CameraManager::Connection::kReadPending, connection->state);
    EXPECT_NE(nullptr, connection->pipe);
    EXPECT_EQ(1u, Probe::ConnectionCount(*manager));
    // The failed read still reaches the port with its error, where the worker closes the
    // connection like that of any other message over 32 bytes.
    DWORD bytes = 0;
    key = 0;
    overlapped = nullptr;
    SetLastError(0);
    EXPECT_FALSE(
        GetQueuedCompletionStatus(Probe::PipePort(*manager), &bytes, &key, &overlapped, 2000));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(reinterpret_cast<ULONG_PTR>(connection.get()), key);
    EXPECT_EQ(&connection->overlapped, overlapped);
    client.Close();
    CloseHandle(write.hEvent);
}

TEST(CameraConnection, CloseTwiceAndDestroyingAClosedConnectionAreHarmless) {
    auto connection = std::make_unique<CameraManager::Connection>();
    ASSERT_NE(nullptr, connection->overlapped.hEvent);
    EXPECT_EQ(kCameraReadBufferSize, connection->readBufferSize);
    connection->pipe = CreateNamedPipeW(PipeName().c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE,
                                        1, 0, 0, 100, nullptr);
    const HANDLE pipe = connection->pipe;
    connection->Close();
    EXPECT_EQ(nullptr, connection->pipe);
    EXPECT_EQ(nullptr, connection->overlapped.hEvent);
    DWORD flags = 0;
    EXPECT_FALSE(GetHandleInformation(pipe, &flags)) << "the pipe handle is closed";
    connection->Close();
    connection.reset();
}

TEST_F(CameraManagerTest, ShutdownWithoutInitDoesNothing) {
    const ULONGLONG start = GetTickCount64();
    manager->Shutdown();
    EXPECT_LT(GetTickCount64() - start, 100u) << "no wait without a port";
}

TEST_F(CameraManagerTest, ShutdownPostsTheExitPacketAndTheWorkerEnds) {
    ASSERT_TRUE(manager->Init());
    manager->Shutdown();
    EXPECT_TRUE(Probe::WorkerEnded(*manager));
    EXPECT_EQ(nullptr, Probe::FrameSection(*manager));
    // The view stays mapped for a worker that might still run.
    Probe::FrameView(*manager)[0] = 1;
}

TEST_F(CameraManagerTest, ShutdownAfterTheWorkerEndedClosesTheSectionWithoutWaiting) {
    ASSERT_TRUE(manager->Init());
    ASSERT_TRUE(PostQueuedCompletionStatus(Probe::PipePort(*manager), 0, 0, nullptr));
    ASSERT_TRUE(tb::WaitUntil([&] { return Probe::WorkerEnded(*manager); }, kWaitMs));
    const ULONGLONG start = GetTickCount64();
    manager->Shutdown();
    EXPECT_LT(GetTickCount64() - start, 100u);
    EXPECT_EQ(nullptr, Probe::FrameSection(*manager));
}

TEST_F(CameraManagerTest, ShutdownGivesUpOnAWorkerThatNeverEndsAfterTenPolls) {
    // A port nobody serves stands for a worker that never takes the exit packet.
    Probe::PipePort(*manager) = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    const ULONGLONG start = GetTickCount64();
    manager->Shutdown();
    const ULONGLONG waited = GetTickCount64() - start;
    EXPECT_GE(waited, 950u);
    EXPECT_LT(waited, 3000u);
    manager.reset();
}

TEST_F(CameraManagerTest, UnloadClosesEveryPipeInstance) {
    Client client;
    StartWithClient(client);
    manager->Shutdown();
    manager.reset();
    // Our end finds its server gone, and nobody listens on the name any more.
    client.ArmRead();
    EXPECT_TRUE(client.Collect(2000).empty());
    Client late;
    EXPECT_FALSE(late.Open());
}

TEST_F(CameraManagerTest, UnloadLeavesTheConnectionsToAWorkerThatStillRuns) {
    TB_RUN_IN_CHILD(L"");  // its pipe instances outlive the test
    Client client;
    StartWithClient(client);
    // Destroyed in place, as at unload, while its worker still runs: storage stays valid for
    // the worker, which the exit packet below ends.
    CameraManager* raw = manager.release();
    const HANDLE port = Probe::PipePort(*raw);
    const ULONGLONG start = GetTickCount64();
    raw->~CameraManager();
    EXPECT_GE(GetTickCount64() - start, 900u) << "waited for the worker, bounded";
    // Still connected: the instance was not destroyed under the worker.
    DWORD flags = 0, out = 0, in = 0, instances = 0;
    EXPECT_TRUE(GetNamedPipeInfo(client.pipe(), &flags, &out, &in, &instances));
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 0, nullptr));
    ASSERT_TRUE(tb::WaitUntil([&] { return Probe::WorkerEnded(*raw); }, kWaitMs));
    // The storage of the destroyed manager is left to the process, as the library's is.
}

}  // namespace
