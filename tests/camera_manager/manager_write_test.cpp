// A start message that a front end does not take in time is cancelled, and the cancellation is
// waited for before the write's record and event go: the system writes both when the cancelled
// write completes. The completion is held back through this program's import of CancelIoEx,
// defined here: while armed for one pipe handle, a cancel of it is only recorded, and the test
// carries it out when it chooses.
#include <atomic>
#include <thread>

#include "tests/camera_manager/manager_fixture.h"

namespace {

using namespace camera_manager_test;

class HeldCancel {
  public:
    static void Arm(HANDLE pipe) {
        overlapped_.store(nullptr);
        ResetEvent(Requested());
        pipe_.store(pipe);
    }
    static bool WaitRequested(DWORD timeoutMs) {
        return WaitForSingleObject(Requested(), timeoutMs) == WAIT_OBJECT_0;
    }
    // The write's record, as the held cancel named it.
    static OVERLAPPED* overlapped() { return overlapped_.load(); }
    // Carries out the held cancel.
    static void Complete() { System()(pipe_.exchange(nullptr), overlapped_.load()); }

    static BOOL WINAPI Cancel(HANDLE file, OVERLAPPED* overlapped) {
        if (file != nullptr && file == pipe_.load() && overlapped != nullptr) {
            overlapped_.store(overlapped);
            SetEvent(Requested());
            return TRUE;  // as if cancelled; the write completes only once the test says so
        }
        return System()(file, overlapped);
    }

  private:
    using Fn = BOOL(WINAPI*)(HANDLE, OVERLAPPED*);
    static Fn System() {
        static const Fn system = reinterpret_cast<Fn>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CancelIoEx")));
        return system;
    }
    static HANDLE Requested() {
        static const HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return event;
    }
    static std::atomic<HANDLE> pipe_;
    static std::atomic<OVERLAPPED*> overlapped_;
};
std::atomic<HANDLE> HeldCancel::pipe_{nullptr};
std::atomic<OVERLAPPED*> HeldCancel::overlapped_{nullptr};

}  // namespace

extern "C" {
// This program's import address slot of CancelIoEx.
extern void* const g_cancelSlot asm("__imp__CancelIoEx@8");
void* const g_cancelSlot = reinterpret_cast<void*>(&HeldCancel::Cancel);
}

namespace {

TEST_F(CameraManagerTest, AWriteCancelledAtItsTimeLimitIsWaitedForBeforeItsRecordGoes) {
    Client client;  // never reads
    StartWithClient(client);
    HeldCancel::Arm(Probe::Current(*manager)->pipe);
    std::atomic<bool> returned{false};
    std::atomic<bool> sent{true};
    std::thread guest([&] {
        sent = manager->StartStreaming(640, 480);
        returned = true;
    });
    const bool requested = HeldCancel::WaitRequested(kWaitMs);
    if (!requested) {
        guest.join();
    }
    ASSERT_TRUE(requested) << "the write to a front end that never reads was not cancelled";
    // The cancelled write has not completed: the write must still be waiting for it, its
    // record and event still its own.
    const OVERLAPPED* record = HeldCancel::overlapped();
    const HANDLE event =
        reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(record->hEvent) & ~ULONG_PTR{3});
    Sleep(200);
    const bool returnedWhileHeld = returned.load();
    const bool eventOpenWhileHeld = HandleOpen(event);
    HeldCancel::Complete();
    guest.join();
    EXPECT_FALSE(returnedWhileHeld) << "the write returned before its cancellation completed";
    EXPECT_TRUE(eventOpenWhileHeld) << "the write's event was closed under the pending write";
    EXPECT_FALSE(sent.load());
    // The connection goes on serving a front end that reads.
    client.ArmRead();
    EXPECT_TRUE(manager->StopStreaming());
    EXPECT_FALSE(client.Collect().empty());
}

}  // namespace
