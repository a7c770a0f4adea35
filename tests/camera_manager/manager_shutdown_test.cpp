// Shutdown against a worker that is busy: inside a request wait, inside a front-end write, held
// back by the host past Shutdown's wait, or with frame-ready messages and requests queued. The
// waits are reached through this program's imports of GetQueuedCompletionStatus and
// WaitForMultipleObjects, defined here: a wait of the worker can be made endless, so that only
// the stop can end it, or held before it reaches the system, so that the test chooses when the
// worker goes on.
#include <atomic>
#include <cstdio>
#include <thread>

#include "testbench/child_process.h"
#include "testbench/failing_import.h"
#include "tests/camera_manager/manager_fixture.h"

namespace {

using namespace camera_manager_test;

// Far past every wait of these tests, so that a wait only the stop can end still ends.
constexpr DWORD kEndlessMs = 60000;

// What the next matching wait of the worker's thread does.
enum class Mode { kPass, kEndless, kHeld };

class WorkerWaits {
  public:
    // Arms the request waits (500 ms on the request port), the waits for the next completion
    // (endless, on the pipe port) or a front-end write's wait (250 ms), of the given thread.
    static void Arm(DWORD thread, Mode request, Mode completion = Mode::kPass,
                    Mode write = Mode::kPass) {
        Point().Reset();
        thread_.store(thread);
        request_.store(request);
        completion_.store(completion);
        write_.store(write);
    }
    static void Disarm() {
        request_.store(Mode::kPass);
        completion_.store(Mode::kPass);
        write_.store(Mode::kPass);
        Point().LetGo();
    }
    // True once an armed wait has been reached.
    static bool WaitReached(DWORD timeoutMs) { return Point().WaitReached(timeoutMs); }
    // A held wait goes on to the system's.
    static void LetGo() { Point().LetGo(); }

    static BOOL WINAPI Dequeue(HANDLE port, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped,
                               DWORD timeoutMs) {
        using Fn = BOOL(WINAPI*)(HANDLE, DWORD*, ULONG_PTR*, OVERLAPPED**, DWORD);
        static const Fn system = reinterpret_cast<Fn>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "GetQueuedCompletionStatus")));
        if (GetCurrentThreadId() == thread_.load()) {
            if (timeoutMs == 500) {
                timeoutMs = Apply(request_, timeoutMs);
            } else if (timeoutMs == INFINITE) {
                timeoutMs = Apply(completion_, timeoutMs);
            }
        }
        return system(port, bytes, key, overlapped, timeoutMs);
    }
    static DWORD WINAPI WaitForMany(DWORD count, const HANDLE* handles, BOOL all, DWORD timeoutMs) {
        using Fn = DWORD(WINAPI*)(DWORD, const HANDLE*, BOOL, DWORD);
        static const Fn system = reinterpret_cast<Fn>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "WaitForMultipleObjects")));
        if (timeoutMs == 250) {
            timeoutMs = Apply(write_, timeoutMs);
        }
        return system(count, handles, all, timeoutMs);
    }

  private:
    // One wait of the armed kind: reports it, then makes it endless or holds it.
    static DWORD Apply(std::atomic<Mode>& mode, DWORD timeoutMs) {
        const Mode now = mode.exchange(Mode::kPass);
        if (now == Mode::kPass) {
            return timeoutMs;
        }
        if (now == Mode::kEndless) {
            Point().Reached();
            return kEndlessMs;
        }
        Point().Hold(30000);
        return timeoutMs;
    }
    static tb::HoldPoint& Point() {
        static tb::HoldPoint* point = new tb::HoldPoint();
        return *point;
    }
    static std::atomic<DWORD> thread_;
    static std::atomic<Mode> request_, completion_, write_;
};
std::atomic<DWORD> WorkerWaits::thread_{0};
std::atomic<Mode> WorkerWaits::request_{Mode::kPass};
std::atomic<Mode> WorkerWaits::completion_{Mode::kPass};
std::atomic<Mode> WorkerWaits::write_{Mode::kPass};

}  // namespace

extern "C" {
// This program's import address slots of the two waits.
extern void* const g_dequeueSlot asm("__imp__GetQueuedCompletionStatus@20");
void* const g_dequeueSlot = reinterpret_cast<void*>(&WorkerWaits::Dequeue);
extern void* const g_waitForManySlot asm("__imp__WaitForMultipleObjects@16");
void* const g_waitForManySlot = reinterpret_cast<void*>(&WorkerWaits::WaitForMany);
}

namespace {

class Shutdown : public CameraManagerTest {
  protected:
    void TearDown() override {
        WorkerWaits::Disarm();
        if (worker != nullptr) {
            CloseHandle(worker);
        }
        CameraManagerTest::TearDown();
    }
    // Init and a front end connected; the worker's thread kept for the test.
    void Start(Client& client) {
        StartWithClient(client);
        worker = DuplicateOf(Probe::WorkerThread(*manager));
        ASSERT_NE(nullptr, worker);
    }
    DWORD WorkerId() const { return GetThreadId(worker); }
    bool WorkerThreadEnded() const { return WaitForSingleObject(worker, 0) == WAIT_OBJECT_0; }
    // Shutdown on a thread of its own, so that one that never returns fails the test.
    bool ShutdownReturns() {
        CameraManager* const m = manager.get();
        const ULONGLONG start = GetTickCount64();
        const bool returned = ReturnsWithin(kWaitMs, [m] { m->Shutdown(); });
        if (!returned) {
            manager.release();  // still in use by the call that hangs
        }
        std::printf("Shutdown took %llu ms\n", GetTickCount64() - start);
        return returned;
    }

    HANDLE worker = nullptr;
};

// A frame announced with no request keeps the worker in its request wait, here without end: the
// stop ends that wait, and Shutdown returns with the worker ended and the life released.
TEST_F(Shutdown, EndsARequestWaitUnderWay) {
    Client client;
    Start(client);
    WorkerWaits::Arm(WorkerId(), Mode::kEndless);
    client.PlaceFrame(1, 64);
    ASSERT_TRUE(client.Announce(3, 64));
    ASSERT_TRUE(WorkerWaits::WaitReached(kWaitMs)) << "the worker never waited for a request";
    const auto held = Probe::LifeHandles(*manager);
    ASSERT_TRUE(ShutdownReturns());
    EXPECT_TRUE(WorkerThreadEnded()) << "Shutdown returned with the worker still waiting";
    for (const auto& handle : held) {
        EXPECT_FALSE(HandleOpen(handle.second)) << handle.first << " still open";
    }
}

// A start message to a front end that never reads, its wait here without end: the stop ends the
// write, which Shutdown waits for before it closes the connection.
TEST_F(Shutdown, EndsAFrontEndWriteUnderWay) {
    Client client;  // never reads
    Start(client);
    WorkerWaits::Arm(0, Mode::kPass, Mode::kPass, Mode::kEndless);
    std::atomic<bool> returned{false};
    std::atomic<bool> started{true};
    std::thread guest([&] {
        started = manager->StartStreaming(640, 480);
        returned = true;
    });
    const bool reached = WorkerWaits::WaitReached(kWaitMs);
    if (!reached) {
        WorkerWaits::Disarm();
        guest.join();
    }
    ASSERT_TRUE(reached) << "the write never waited";
    const bool shutdownReturned = ShutdownReturns();
    const bool writeEndedFirst = returned.load();
    guest.join();
    ASSERT_TRUE(shutdownReturned);
    EXPECT_TRUE(writeEndedFirst) << "Shutdown returned with the write still under way";
    EXPECT_FALSE(started.load()) << "the message never went out";
    EXPECT_TRUE(WorkerThreadEnded());
    client.ArmRead();
    EXPECT_TRUE(client.Collect(2000).empty()) << "the connection outlived Shutdown";
}

// Requests and a ready frame waiting behind announcements from several front ends when Shutdown
// comes: the worker, let go once the stop is set, takes a request and delivers nothing, and ends
// without working through the announcements queued before the stop.
TEST_F(Shutdown, NothingQueuedBeforeTheStopIsDelivered) {
    Client fronts[5];
    Start(fronts[0]);
    for (int i = 1; i < 5; ++i) {
        ConnectAnother(fronts[i]);
    }
    WorkerWaits::Arm(WorkerId(), Mode::kHeld);
    ASSERT_TRUE(fronts[0].Announce(3, 64));
    ASSERT_TRUE(WorkerWaits::WaitReached(kWaitMs)) << "the worker never waited for a request";
    // The worker stands before its request wait: requests, a ready frame and more messages.
    GuardedBuffer slot(kSlot);
    uint32_t words[4] = {};
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(0,
                  manager->PostFrameRequest(NewRequest(i, slot.data(), kSlot, &words[i], nullptr)));
    }
    fronts[0].PlaceFrame(8, 64);
    for (Client& front : fronts) {
        ASSERT_TRUE(front.Announce(3, 64));
    }
    CameraManager* const m = manager.get();
    std::thread stopper([m] { m->Shutdown(); });
    const bool stopped = tb::WaitUntil([&] { return Probe::Stopping(*manager); }, kWaitMs);
    WorkerWaits::LetGo();
    stopper.join();
    ASSERT_TRUE(stopped);
    EXPECT_TRUE(WorkerThreadEnded());
    EXPECT_EQ(0u, Recorder::Get().count()) << "delivered after the stop";
    EXPECT_TRUE(AllBytes(slot.data(), 0xEE, kSlot));
    EXPECT_EQ(1u, fronts[0].ReadyWord()) << "the frame was taken";
}

// The host keeps the worker from its next step past Shutdown's wait. Shutdown returns; the
// worker, let go, delivers nothing, releases the life on its way out, and the next life starts.
TEST_F(Shutdown, AWorkerHeldBackPastTheWaitReleasesTheLifeItself) {
    TB_RUN_IN_CHILD(L"");  // the worker is held for a while
    Client client;
    Start(client);
    WorkerWaits::Arm(WorkerId(), Mode::kPass, Mode::kHeld);
    ASSERT_TRUE(client.Announce(3, 64));  // no request: back to the pipe port after 500 ms
    ASSERT_TRUE(WorkerWaits::WaitReached(kWaitMs));
    const auto held = Probe::LifeHandles(*manager);
    const uint8_t* view = Probe::FrameView(*manager);
    ASSERT_TRUE(ShutdownReturns());
    EXPECT_FALSE(WorkerThreadEnded()) << "the worker was to be held";

    // What the device would still hand over, and a frame announced meanwhile.
    GuardedBuffer slot(kSlot);
    uint32_t word = 0;
    manager->PostFrameRequest(NewRequest(0, slot.data(), kSlot, &word, nullptr));
    client.PlaceFrame(4, 64);
    client.Announce(3, 64, 100);
    WorkerWaits::LetGo();
    ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(worker, kWaitMs)) << "the worker never ended";
    for (const auto& handle : held) {
        EXPECT_FALSE(HandleOpen(handle.second)) << handle.first << " still open";
    }
    EXPECT_FALSE(ViewMapped(view));
    EXPECT_EQ(0u, Recorder::Get().count()) << "delivered after Shutdown";
    EXPECT_TRUE(AllBytes(slot.data(), 0xEE, kSlot));

    // The next life serves a front end like the first.
    WorkerWaits::Disarm();
    ASSERT_TRUE(manager->Init());
    Client next;
    ConnectAnother(next);
    ASSERT_EQ(0, manager->PostFrameRequest(NewRequest(1, slot.data(), kSlot, &word, nullptr)));
    next.PlaceFrame(5, 64);
    ASSERT_TRUE(next.Announce(3, 64));
    ASSERT_TRUE(tb::WaitUntil([] { return Recorder::Get().count() == 1; }, kWaitMs));
    EXPECT_TRUE(HoldsPattern(slot.data(), 5, 64));
}

// Lives one after another: each serves frames, and once its Shutdown has returned nothing of it
// is open or mapped any more.
TEST_F(CameraManagerTest, EveryLifeServesFramesAndLeavesNothingBehind) {
    GuardedBuffer slot(kSlot);
    for (uint32_t life = 0; life < 3; ++life) {
        SCOPED_TRACE(life);
        Recorder::Get().Clear();
        Client client;
        StartWithClient(client);
        uint32_t word = 0;
        ASSERT_EQ(0,
                  manager->PostFrameRequest(NewRequest(life, slot.data(), kSlot, &word, nullptr)));
        client.PlaceFrame(20 + life, 256);
        ASSERT_TRUE(client.Announce(3, 256));
        ASSERT_TRUE(tb::WaitUntil([] { return Recorder::Get().count() == 1; }, kWaitMs));
        EXPECT_TRUE(HoldsPattern(slot.data(), 20 + life, 256));
        const auto held = Probe::LifeHandles(*manager);
        const uint8_t* view = Probe::FrameView(*manager);
        const HANDLE worker = DuplicateOf(Probe::WorkerThread(*manager));
        manager->Shutdown();
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(worker, 0));
        CloseHandle(worker);
        for (const auto& handle : held) {
            EXPECT_FALSE(HandleOpen(handle.second)) << handle.first << " still open";
        }
        EXPECT_FALSE(ViewMapped(view));
    }
}

}  // namespace
