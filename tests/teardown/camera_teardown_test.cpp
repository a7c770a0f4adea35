// The camera's end and its later lives, in the library as the monitor loads it: front ends that
// flood the pipe with frame-ready messages while the guest asks for nothing (as a VM being
// powered off does), then destruction, the memory taken away, FreeLibrary and the process
// running on while the front ends go on; and lives one after another in one process, each
// serving frames and leaving nothing open, as the handle ledger sees it.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "testbench/camera/pipe_client.h"
#include "testbench/child_process.h"
#include "testbench/failing_import.h"
#include "testbench/handle_ledger.h"
#include "tests/camera/camera_fixture.h"
#include "tests/teardown/teardown_child.h"

namespace {

using namespace camera_test;

constexpr DWORD kChildMs = 120000;     // the whole scenario, front ends included
constexpr DWORD kRunOnMs = 4000;       // how long the process goes on once the library is gone
constexpr DWORD kFloodOpenAt = 0x00;   // the flooding front end's count of open connections
constexpr DWORD kFloodTakenAt = 0x04;  // ... and of messages the library took

// What the library still holds of what it opened for the camera (handles by kind, views, module
// references, threads still running), as the test monitor's handle ledger sees it at the
// library's imports.
void ExpectNothingHeld(const tb::Device& camera, const char* when) {
    const tb::ledger::Holdings held = tb::ledger::HeldBy(camera.ledgerId());
    EXPECT_TRUE(tb::ledger::Empty(held)) << when << ": " << tb::ledger::Describe(held);
}

// A fresh monitor with the library's devices registered and the camera built, its regions
// placed and "Camera" switched on; camera is null when a step failed.
struct CameraLife {
    CameraLife() {
        registry.SetDword(tb::Key::Config, L"Camera", 1);
        if (monitor->Register() == 0) {
            tb::Device& built = monitor->ConstructAndPlace("orvcamera");
            camera = built.constructStatus() == 0 ? &built : nullptr;
        }
    }
    tb::ScopedVmRegistry registry;
    std::unique_ptr<tb::Monitor> monitor = std::make_unique<tb::Monitor>();
    tb::Device* camera = nullptr;
};

// The words the flooding front end keeps in the camera section, seen through a view of ours.
class FloodCounters {
  public:
    bool Open() {
        section_ = OpenFileMappingW(FILE_MAP_READ, FALSE, camera_test::CameraSectionName().c_str());
        view_ = section_ == nullptr
                    ? nullptr
                    : static_cast<uint32_t*>(MapViewOfFile(section_, FILE_MAP_READ, 0, 0, 0x1000));
        return view_ != nullptr;
    }
    ~FloodCounters() {
        if (view_ != nullptr) {
            UnmapViewOfFile(view_);
        }
        if (section_ != nullptr) {
            CloseHandle(section_);
        }
    }
    uint32_t open() const { return Word(kFloodOpenAt); }
    uint32_t taken() const { return Word(kFloodTakenAt); }

  private:
    uint32_t Word(DWORD offset) const {
        return __atomic_load_n(view_ + offset / 4, __ATOMIC_ACQUIRE);
    }
    HANDLE section_ = nullptr;
    uint32_t* view_ = nullptr;
};

class CameraFlood : public ::testing::TestWithParam<uint32_t> {};

// Each frame-ready message the library takes costs it a wait for a request that never comes;
// destruction must end its worker at once all the same, and the unload must neither wait for it
// nor leave it running in the unmapped library.
TEST_P(CameraFlood, DestroyingAndUnloadingWhileFrontEndsFloodThePipeIsSafeAndQuick) {
    if (!teardown_test::InScenario(kChildMs)) {
        return;
    }
    const uint32_t connections = GetParam();
    CameraLife life;
    ASSERT_NE(nullptr, life.camera);
    tb::Device& camera = *life.camera;

    FrontEnd flood(L"flood connections=" + std::to_wstring(connections) + L" ms=30000");
    ASSERT_TRUE(flood.started());
    FloodCounters counters;
    ASSERT_TRUE(tb::WaitUntil([&] { return counters.Open(); }, kWaitMs));
    ASSERT_TRUE(tb::WaitUntil([&] { return counters.open() == connections; }, kWaitMs))
        << counters.open() << " of " << connections << " connected";
    ASSERT_TRUE(tb::WaitUntil([&] { return counters.taken() >= 2; }, kWaitMs))
        << "the library takes the messages";

    // On this thread, so that nothing else opens handles before the probe below.
    const ULONGLONG destroyStart = GetTickCount64();
    EXPECT_EQ(0, camera.Destruct());
    const ULONGLONG destroyMs = GetTickCount64() - destroyStart;
    ExpectNothingHeld(camera, "after destruction");
    camera.RevokeMemory();
    std::printf("%u flooding connections: CameraDestruct %llu ms\n", connections, destroyMs);

    HMODULE library = tb::Library::Get().module();
    const ULONGLONG unloadStart = GetTickCount64();
    ASSERT_TRUE(FreeLibrary(library));
    const ULONGLONG unloadMs = GetTickCount64() - unloadStart;
    EXPECT_EQ(nullptr, GetModuleHandleW(L"orvdevices.dll")) << "the library is unloaded";
    std::printf("%u flooding connections: FreeLibrary %llu ms\n", connections, unloadMs);
    ExpectNothingHeld(camera, "after unloading");

    // The front ends go on for a while without the library.
    Sleep(kRunOnMs);
    EXPECT_FALSE(flood.Exited(0)) << "the flooding front end has given up";
    // Generous bounds for a loaded machine; each would be over a second if the worker were
    // waited for behind the queued messages, or under the loader lock.
    EXPECT_LT(destroyMs, 900u);
    EXPECT_LT(unloadMs, 900u);
}

INSTANTIATE_TEST_SUITE_P(Connections, CameraFlood, ::testing::Values(3u, 6u, 32u));

// Holds the library's next endless wait for a completion (the camera worker's, between two
// completions) before it reaches the system, until let go: a host that keeps the worker from
// running. The hook stays for the rest of the process, as the recorder's do.
class HeldCompletionWait {
  public:
    using Fn = BOOL(WINAPI*)(HANDLE, DWORD*, ULONG_PTR*, OVERLAPPED**, DWORD);
    static void Arm() {
        static tb::ImportHook<Fn>* hook =
            new tb::ImportHook<Fn>("GetQueuedCompletionStatus", Dequeue);
        original_ = hook->original();
        armed_.store(true);
    }
    static bool WaitHeld(DWORD timeoutMs) { return Point().WaitReached(timeoutMs); }
    static void LetGo() { Point().LetGo(); }

  private:
    static BOOL WINAPI Dequeue(HANDLE port, DWORD* bytes, ULONG_PTR* key, OVERLAPPED** overlapped,
                               DWORD timeoutMs) {
        if (timeoutMs == INFINITE && armed_.exchange(false)) {
            Point().Hold(kChildMs);
        }
        return original_(port, bytes, key, overlapped, timeoutMs);
    }
    static tb::HoldPoint& Point() {
        static tb::HoldPoint* point = new tb::HoldPoint();
        return *point;
    }
    static std::atomic<bool> armed_;
    static Fn original_;
};
std::atomic<bool> HeldCompletionWait::armed_{false};
HeldCompletionWait::Fn HeldCompletionWait::original_ = nullptr;

// The host keeps the worker from its next step through destruction and the unload: destruction
// returns after its wait, FreeLibrary leaves the library mapped for the worker, and once the
// worker goes on it releases what the life opened and takes the library with it.
TEST(CameraHeldWorker, AWorkerHeldPastDestructionReleasesTheLifeAndUnloadsTheLibraryAsItEnds) {
    if (!teardown_test::InScenario(kChildMs)) {
        return;
    }
    CameraLife life;
    ASSERT_NE(nullptr, life.camera);
    tb::Device& camera = *life.camera;
    HeldCompletionWait::Arm();
    PipeClient client;
    ASSERT_TRUE(tb::WaitUntil([&] { return client.Open(); }, kWaitMs));
    ASSERT_TRUE(HeldCompletionWait::WaitHeld(kWaitMs)) << "the worker never came back to its port";

    const ULONGLONG destroyStart = GetTickCount64();
    EXPECT_EQ(0, camera.Destruct());
    std::printf("CameraDestruct with the worker held: %llu ms\n", GetTickCount64() - destroyStart);
    // The held worker still has the life, which it releases itself once it goes on: the ledger's
    // finding at destruction says so, and is taken here.
    const std::vector<std::string> atDestruction = tb::ledger::TakeFindings();
    EXPECT_EQ(1u, atDestruction.size()) << "the life the held worker keeps";
    camera.RevokeMemory();
    const ULONGLONG unloadStart = GetTickCount64();
    ASSERT_TRUE(FreeLibrary(tb::Library::Get().module()));
    std::printf("FreeLibrary with the worker held: %llu ms\n", GetTickCount64() - unloadStart);
    EXPECT_NE(nullptr, GetModuleHandleW(L"orvdevices.dll")) << "unloaded under the held worker";

    HeldCompletionWait::LetGo();
    EXPECT_TRUE(
        tb::WaitUntil([] { return GetModuleHandleW(L"orvdevices.dll") == nullptr; }, kWaitMs))
        << "the worker kept the library";
    // The worker drops the library's last reference just before its thread ends.
    EXPECT_TRUE(tb::WaitUntil(
        [&] { return tb::ledger::Empty(tb::ledger::HeldBy(camera.ledgerId())); }, kWaitMs));
    ExpectNothingHeld(camera, "once the worker has ended");
    client.ArmRead();
    EXPECT_TRUE(client.Collect(2000).empty()) << "the connection outlived the worker";
    Sleep(1000);  // the process goes on without the library
}

// Built, used and destroyed again and again in one process: every construction starts a life
// that serves frames into the requested slots, and once its destruction has returned nothing of
// it is open or mapped, nor once the library has been unloaded.
TEST(CameraLives, EveryLifeServesFramesAndLeavesNothingBehind) {
    if (!teardown_test::InScenario(kChildMs)) {
        return;
    }
    for (int life = 0; life < 3; ++life) {
        SCOPED_TRACE(life);
        CameraLife built;
        ASSERT_NE(nullptr, built.camera);
        tb::Device& camera = *built.camera;
        {
            FrontEnd front(L"stream frames=4 bytes=4096 first=" + std::to_wstring(life * 10));
            ASSERT_TRUE(front.started());
            ASSERT_TRUE(tb::WaitUntil(
                [&] {
                    camera.Write32(kRegControl, kIrqEnable | kStreaming);
                    return (camera.Read32(kRegControl) & kStreaming) != 0;
                },
                kWaitMs));
            // All four asked for at once: the front end's frames fill them in turn.
            uint32_t* words = reinterpret_cast<uint32_t*>(camera.Shared(1));
            for (uint32_t slot = 0; slot < kSlots; ++slot) {
                ASSERT_EQ(0, camera.Write32(kRegRequest, slot));
            }
            for (uint32_t slot = 0; slot < kSlots; ++slot) {
                ASSERT_TRUE(
                    tb::WaitUntil([&] { return LoadWord(words[slot]) == kFilled; }, kWaitMs))
                    << "slot " << slot << " is not filled";
                const uint8_t* bytes = camera.Shared(2) + slot * kSlotBytes;
                EXPECT_EQ(FrameByte(life * 10 + slot, 4095), bytes[4095]) << "slot " << slot;
            }
            camera.Write32(kRegControl, 0);  // the stop the front end waits for
            EXPECT_EQ(0u, front.Wait(kFrontEndMs));
        }
        EXPECT_EQ(0, camera.Destruct());
        ExpectNothingHeld(camera, "after destruction");
        camera.RevokeMemory();
    }
    ASSERT_TRUE(FreeLibrary(tb::Library::Get().module()));
    EXPECT_TRUE(tb::ledger::TakeFindings().empty()) << "the unload found what a life left";
}

}  // namespace
