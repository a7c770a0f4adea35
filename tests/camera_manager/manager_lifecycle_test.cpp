// The camera manager's resources: what Init creates and how it fails, the pipe instances and
// their connect results, a read on a front end that is gone or sent too much, Shutdown with and
// without a worker, and unload.
#include <atomic>
#include <cstdio>
#include <new>

#include <aclapi.h>

#include "testbench/child_process.h"
#include "testbench/security_checks.h"

#include "tests/camera_manager/manager_fixture.h"

namespace {

using namespace camera_manager_test;

// Holds one thread in its exit, after its own code has returned and before the system ends it,
// through the process's thread-detach callback: a worker that has left its loop but still runs.
// Pending I/O the thread issued stays pending until it is let go.
class HoldThreadExit {
  public:
    HoldThreadExit(HANDLE thread, DWORD holdMs) {
        holdMs_ = holdMs;
        ResetEvent(Release());
        held_.store(GetThreadId(thread));
    }
    ~HoldThreadExit() { LetGo(); }
    void LetGo() {
        SetEvent(Release());
        held_.store(0);
    }
    static void NTAPI OnThreadEvent(PVOID, DWORD reason, PVOID) {
        if (reason == DLL_THREAD_DETACH && held_.load() != 0 &&
            held_.load() == GetCurrentThreadId()) {
            WaitForSingleObject(Release(), holdMs_);
        }
    }

  private:
    static HANDLE Release() {
        static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return event;
    }
    static std::atomic<DWORD> held_;
    static DWORD holdMs_;
};
std::atomic<DWORD> HoldThreadExit::held_{0};
DWORD HoldThreadExit::holdMs_ = 0;

DWORD WINAPI WaitForTheEvent(void* event) {
    return WaitForSingleObject(event, 30000);
}

extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK kHoldThreadExit =
    HoldThreadExit::OnThreadEvent;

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
    section[kSectionBytes - 1] = 0x5A;
    EXPECT_EQ(0x5A, Probe::FrameView(*manager)[kSectionBytes - 1]);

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

// The access rule a front end meets on both objects: Local System, then the Users group, with
// the section's full access and with read, write and the standard rights on the pipe.
TEST_F(CameraManagerTest, SectionAndPipeGrantLocalSystemAndUsers) {
    ASSERT_TRUE(manager->Init());
    const struct {
        const char* what;
        HANDLE object;
        DWORD mask;
    } kObjects[] = {
        {"section", OpenFileMappingW(READ_CONTROL, FALSE, SectionName().c_str()), 0x1F001F},
        {"pipe", Probe::Listening(*manager)->pipe, 0xC01F0000},
    };
    for (const auto& row : kObjects) {
        SCOPED_TRACE(row.what);
        ASSERT_NE(nullptr, row.object);
        PACL dacl = nullptr;
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
                  GetSecurityInfo(row.object, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                                  nullptr, &dacl, nullptr, &descriptor));
        tb::ExpectSharedObjectDacl(dacl, row.mask);
        LocalFree(descriptor);
    }
    CloseHandle(kObjects[0].object);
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
                                         kSectionBytes, SectionName().c_str());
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

// A front end that finds every instance busy and waits the pipe's default time waits 100 ms.
TEST_F(PipeInstance, TheDefaultWaitOfTheNameIsATenthOfASecond) {
    const auto connection = Probe::NewPipeInstance(*manager, true);
    ASSERT_NE(nullptr, connection);
    ASSERT_TRUE(Probe::Listen(*manager, connection));
    Client client;
    ASSERT_TRUE(client.Open());  // the one instance is taken
    const ULONGLONG start = GetTickCount64();
    EXPECT_FALSE(WaitNamedPipeW(PipeName().c_str(), NMPWAIT_USE_DEFAULT_WAIT));
    const ULONGLONG waited = GetTickCount64() - start;
    EXPECT_EQ(static_cast<DWORD>(ERROR_SEM_TIMEOUT), GetLastError());
    EXPECT_GE(waited, 90u);
    EXPECT_LT(waited, 600u);
}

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

    // 109 on the read: closed, forgotten, true. The read failed at once, so nothing is pending
    // on the record and closing it must not wait for a completion that never comes.
    bool result = false;
    CameraManager* const m = manager.get();
    const bool returned =
        ReturnsWithin(2000, [m, connection, &result] { result = m->StartRead(*connection); });
    if (!returned) {
        manager.release();  // still in use by the call that hangs
    }
    ASSERT_TRUE(returned) << "closing a connection whose read failed at once waits for ever";
    EXPECT_TRUE(result);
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

// Closing an instance ends the operation pending on its record before it returns, so that
// nothing completes into the record once it may be freed. A second handle keeps the pipe
// instance open, so closing the connection's handle alone cannot end the connect, and the
// connect was issued on this thread, which lives on: the system would complete it later.
TEST_F(PipeInstance, CloseEndsTheConnectPendingOnItsRecord) {
    const auto connection = Probe::NewPipeInstance(*manager, false);
    ASSERT_NE(nullptr, connection);
    ASSERT_TRUE(Probe::Listen(*manager, connection));
    ASSERT_FALSE(HasOverlappedIoCompleted(&connection->overlapped)) << "a connect pending";
    HANDLE second = nullptr;
    ASSERT_TRUE(DuplicateHandle(GetCurrentProcess(), connection->pipe, GetCurrentProcess(), &second,
                                0, FALSE, DUPLICATE_SAME_ACCESS));
    connection->Close();
    const bool ended = HasOverlappedIoCompleted(&connection->overlapped);
    EXPECT_TRUE(ended) << "Close returned with the connect still pending";
    if (!ended) {
        // The system still owns the record: keep it for the rest of the process.
        new std::shared_ptr<CameraManager::Connection>(connection);
    }
    // Nothing writes the record afterwards, not even once the last handle has gone.
    connection->overlapped.Internal = 0x5A5A5A5A;
    connection->overlapped.InternalHigh = 0xA5A5A5A5;
    CloseHandle(second);
    SleepEx(200, TRUE);
    EXPECT_EQ(0x5A5A5A5Au, connection->overlapped.Internal);
    EXPECT_EQ(0xA5A5A5A5u, connection->overlapped.InternalHigh);
}

TEST(CameraConnection, CloseTwiceAndDestroyingAClosedConnectionAreHarmless) {
    auto connection = std::make_unique<CameraManager::Connection>();
    ASSERT_NE(nullptr, connection->overlapped.hEvent);
    EXPECT_EQ(32u, connection->readBufferSize);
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

// Everything the life opened is closed once Shutdown has returned: the worker has ended, and the
// ports, the stop event, the section, its view and every pipe instance with its event are gone.
TEST_F(CameraManagerTest, ShutdownEndsTheWorkerAndReleasesWhatTheLifeOpened) {
    Client first, second;
    StartWithClient(first);
    ConnectAnother(second);  // two connections and one listening instance
    const auto held = Probe::LifeHandles(*manager);
    ASSERT_EQ(10u, held.size());
    for (const auto& handle : held) {
        ASSERT_TRUE(HandleOpen(handle.second)) << handle.first;
    }
    const uint8_t* view = Probe::FrameView(*manager);
    ASSERT_TRUE(ViewMapped(view));
    const HANDLE worker = DuplicateOf(Probe::WorkerThread(*manager));

    manager->Shutdown();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(worker, 0)) << "the worker thread still runs";
    EXPECT_TRUE(Probe::WorkerEnded(*manager));
    for (const auto& handle : held) {
        EXPECT_FALSE(HandleOpen(handle.second)) << handle.first << " still open";
    }
    EXPECT_FALSE(ViewMapped(view)) << "the section's view is still mapped";
    EXPECT_EQ(nullptr, Probe::WorkerThread(*manager));
    EXPECT_EQ(0u, Probe::ConnectionCount(*manager));
    // Both front ends find their server gone.
    for (Client* client : {&first, &second}) {
        client->ArmRead();
        EXPECT_TRUE(client->Collect(2000).empty());
    }
    CloseHandle(worker);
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

TEST_F(CameraManagerTest, ShutdownGivesUpOnAWorkerThatNeverEndsAfterASecond) {
    // A port nobody serves and a thread that waits for something else stand for a worker that
    // never takes the stop.
    Probe::PipePort(*manager) = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    HANDLE letGo = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    Probe::WorkerThread(*manager) = CreateThread(nullptr, 0, WaitForTheEvent, letGo, 0, nullptr);
    const HANDLE worker = DuplicateOf(Probe::WorkerThread(*manager));
    const ULONGLONG start = GetTickCount64();
    manager->Shutdown();
    const ULONGLONG waited = GetTickCount64() - start;
    EXPECT_GE(waited, 950u);
    EXPECT_LT(waited, 3000u);
    SetEvent(letGo);
    WaitForSingleObject(worker, kWaitMs);
    CloseHandle(worker);
    manager.reset();
}

// The worker's loop has ended, but its thread has not: Shutdown goes on waiting for the thread.
TEST_F(CameraManagerTest, ShutdownReturnsOnlyOnceTheWorkerThreadHasEnded) {
    Client client;
    StartWithClient(client);  // a read pending, issued by the worker
    const HANDLE worker = DuplicateOf(Probe::WorkerThread(*manager));
    HoldThreadExit hold(worker, 500);
    manager->Shutdown();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(worker, 0)) << "the worker thread still runs";
    CloseHandle(worker);
}

// A worker thread held in its exit past Shutdown's wait has left its loop and touches nothing
// any more: Shutdown releases the life itself, the pending read the worker issued included.
TEST_F(CameraManagerTest, ShutdownReleasesTheLifeOfAWorkerThreadStillEnding) {
    TB_RUN_IN_CHILD(L"");  // its thread is held for a while after the test
    Client client;
    StartWithClient(client);
    const auto held = Probe::LifeHandles(*manager);
    const HANDLE worker = DuplicateOf(Probe::WorkerThread(*manager));
    HoldThreadExit hold(worker, 30000);
    manager->Shutdown();
    EXPECT_NE(WAIT_OBJECT_0, WaitForSingleObject(worker, 0)) << "the thread was to be held";
    for (const auto& handle : held) {
        EXPECT_FALSE(HandleOpen(handle.second)) << handle.first << " still open";
    }
    client.ArmRead();
    EXPECT_TRUE(client.Collect(2000).empty()) << "the connection outlived Shutdown";
    hold.LetGo();
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(worker, kWaitMs));
    CloseHandle(worker);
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

// Without a Shutdown, destruction meets a worker that still runs (in the library it cannot: the
// worker holds the module). It waits for no thread and leaves the connections to the worker.
TEST_F(CameraManagerTest, UnloadLeavesTheConnectionsToAWorkerThatStillRuns) {
    TB_RUN_IN_CHILD(L"");  // its pipe instances outlive the test
    Client client;
    StartWithClient(client);
    // Destroyed in place, as at unload, while its worker still runs: storage stays valid for
    // the worker, which the exit packet below ends.
    CameraManager* raw = manager.release();
    const HANDLE port = Probe::PipePort(*raw);
    const ULONGLONG start = GetTickCount64();
    ASSERT_TRUE(ReturnsWithin(kWaitMs, [raw] { raw->~CameraManager(); }));
    std::printf("destruction beside a running worker: %llu ms\n", GetTickCount64() - start);
    // Still connected: the instance was not destroyed under the worker.
    DWORD flags = 0, out = 0, in = 0, instances = 0;
    EXPECT_TRUE(GetNamedPipeInfo(client.pipe(), &flags, &out, &in, &instances));
    ASSERT_TRUE(PostQueuedCompletionStatus(port, 0, 0, nullptr));
    ASSERT_TRUE(tb::WaitUntil([&] { return Probe::WorkerEnded(*raw); }, kWaitMs));
    // The storage of the destroyed manager is left to the process, as the library's is.
}

}  // namespace
