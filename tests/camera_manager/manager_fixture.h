// What the camera manager's own tests share: managers of their own (the unit is linked in, so
// each test starts from a fresh one), a look at its private fields, a front end played in this
// process through the real pipe and section, and requests whose completions are recorded.
#pragma once

#include <gtest/gtest.h>

#include <windows.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "devices/camera/camera_manager.h"
#include "testbench/camera/pipe_client.h"
#include "testbench/time_limits.h"

// The manager's private fields and halves, for its tests.
struct CameraManagerProbe {
    using Connection = CameraManager::Connection;
    static Connection* Current(CameraManager& m) {
        AcquireSRWLockExclusive(&m.lock);
        Connection* c = m.current;
        ReleaseSRWLockExclusive(&m.lock);
        return c;
    }
    static HANDLE RequestPort(CameraManager& m) {
        AcquireSRWLockExclusive(&m.lock);
        HANDLE p = m.requestPort;
        ReleaseSRWLockExclusive(&m.lock);
        return p;
    }
    static uint8_t* FrameView(CameraManager& m) { return m.frameView; }
    static HANDLE FrameSection(CameraManager& m) { return m.frameSection; }
    static HANDLE& PipePort(CameraManager& m) { return m.pipePort; }
    static HANDLE& WorkerThread(CameraManager& m) { return m.workerThread; }
    static bool WorkerEnded(CameraManager& m) { return m.workerEnded.load(); }
    // Only while no worker runs, or while it waits between two completions.
    static size_t ConnectionCount(CameraManager& m) { return m.connections.size(); }
    // The instance that waits for the next front end, or null.
    static std::shared_ptr<Connection> Listening(CameraManager& m) {
        for (const auto& entry : m.connections) {
            if (entry.second->state == Connection::kConnectPending) {
                return entry.second;
            }
        }
        return nullptr;
    }
    static uint32_t QueuedRequests(CameraManager& m) { return m.queuedRequests.load(); }
    static bool Stopping(CameraManager& m) { return m.stopping.load(); }
    // Every handle the life holds besides the worker's thread, named, while no worker changes
    // them (or between two of its completions).
    static std::vector<std::pair<std::string, HANDLE>> LifeHandles(CameraManager& m) {
        std::vector<std::pair<std::string, HANDLE>> held = {{"pipe port", m.pipePort},
                                                            {"request port", RequestPort(m)},
                                                            {"stop event", m.stopEvent},
                                                            {"section", m.frameSection}};
        for (const auto& entry : m.connections) {
            held.emplace_back("pipe instance", entry.second->pipe);
            held.emplace_back("instance event", entry.second->overlapped.hEvent);
        }
        return held;
    }
    static std::shared_ptr<Connection> NewPipeInstance(CameraManager& m, bool first) {
        return m.NewPipeInstance(first);
    }
    static bool Listen(CameraManager& m, const std::shared_ptr<Connection>& c) {
        return m.Listen(c);
    }
};

namespace camera_manager_test {

using Probe = CameraManagerProbe;

inline std::wstring PipeName() {
    return camera_test::CameraPipeName();
}
inline std::wstring SectionName() {
    return camera_test::CameraSectionName();
}

// The front end's view of the section and the pipe, as literals.
using camera_test::kFrameOffset;
using camera_test::kFrameRoom;
using camera_test::kReadyWordOffset;
using camera_test::kSectionBytes;
constexpr uint32_t kSlot = 0x96000;  // the bytes of one guest frame slot

constexpr DWORD kWaitMs = 5000;  // limit of every wait for something that must happen

// A front end in this process: the client end of the pipe and a view of the section.
using Client = camera_test::PipeClient;

// Runs the call on a thread of its own: true when it returned within the time limit. A call that
// has not is left to itself, with whatever it uses; the caller must then keep that alive.
template <typename Call>
struct TimedCall {
    Call call;
    HANDLE done;
    static DWORD WINAPI Run(void* argument) {
        auto* self = static_cast<TimedCall*>(argument);
        self->call();
        SetEvent(self->done);
        return 0;
    }
};
template <typename Call>
bool ReturnsWithin(DWORD timeoutMs, Call call) {
    auto* timed = new TimedCall<Call>{call, CreateEventW(nullptr, TRUE, FALSE, nullptr)};
    HANDLE thread = CreateThread(nullptr, 0, TimedCall<Call>::Run, timed, 0, nullptr);
    if (thread == nullptr) {
        return false;
    }
    const bool returned = WaitForSingleObject(timed->done, timeoutMs) == WAIT_OBJECT_0;
    if (returned) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(timed->done);
        delete timed;
    }
    CloseHandle(thread);
    return returned;
}

// Whether a handle the manager held is still open, and a view still mapped. The system gives
// no handle count here, so each one is probed.
inline bool HandleOpen(HANDLE handle) {
    DWORD flags = 0;
    return handle != nullptr && GetHandleInformation(handle, &flags) != FALSE;
}
inline bool ViewMapped(const void* view) {
    MEMORY_BASIC_INFORMATION info = {};
    return view != nullptr && VirtualQuery(view, &info, sizeof(info)) == sizeof(info) &&
           info.State == MEM_COMMIT && info.Type == MEM_MAPPED;
}
// Our own handle to the manager's worker thread, which Shutdown closes.
inline HANDLE DuplicateOf(HANDLE handle) {
    HANDLE copy = nullptr;
    DuplicateHandle(GetCurrentProcess(), handle, GetCurrentProcess(), &copy, 0, FALSE,
                    DUPLICATE_SAME_ACCESS);
    return copy;
}

// A destination of `size` bytes whose last byte sits right before an inaccessible page, so
// that a write past it faults.
class GuardedBuffer {
  public:
    explicit GuardedBuffer(uint32_t size) : size_(size) {
        const uint32_t pages = (size + 0xFFF) / 0x1000;
        base_ = static_cast<uint8_t*>(
            VirtualAlloc(nullptr, (pages + 1) * 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
        DWORD old = 0;
        VirtualProtect(base_ + pages * 0x1000, 0x1000, PAGE_NOACCESS, &old);
        data_ = base_ + pages * 0x1000 - size;
        std::memset(base_, 0xEE, pages * 0x1000);
    }
    ~GuardedBuffer() { VirtualFree(base_, 0, MEM_RELEASE); }
    uint8_t* data() const { return data_; }
    uint32_t size() const { return size_; }

  private:
    uint8_t* base_;
    uint8_t* data_;
    uint32_t size_;
};

inline bool HoldsPattern(const uint8_t* bytes, uint32_t seed, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (bytes[i] != static_cast<uint8_t>(seed + i * 13)) {
            return false;
        }
    }
    return true;
}

inline bool AllBytes(const uint8_t* bytes, uint8_t value, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i) {
        if (bytes[i] != value) {
            return false;
        }
    }
    return true;
}

// The record of completions.
struct Completion {
    void* owner;
    uint32_t* slotWord;
    uint32_t index;
};

class Recorder {
  public:
    static Recorder& Get() {
        static Recorder r;
        return r;
    }
    static void Done(void* owner, uint32_t* slotWord, uint32_t index) {
        Recorder& r = Get();
        std::lock_guard<std::mutex> hold(r.mutex_);
        r.done_.push_back({owner, slotWord, index});
    }
    std::vector<Completion> done() {
        std::lock_guard<std::mutex> hold(mutex_);
        return done_;
    }
    size_t count() { return done().size(); }
    void Clear() {
        std::lock_guard<std::mutex> hold(mutex_);
        done_.clear();
    }

  private:
    std::mutex mutex_;
    std::vector<Completion> done_;
};

// A request into a buffer of the test's own; the manager deletes it.
inline CameraFrameRequest* NewRequest(uint32_t index, uint8_t* destination, uint32_t size,
                                      uint32_t* slotWord, void* owner) {
    return new CameraFrameRequest{index, destination, size, owner, slotWord, Recorder::Done};
}

class CameraManagerTest : public ::testing::Test {
  protected:
    void SetUp() override {
        Recorder::Get().Clear();
        manager.reset(new CameraManager());
    }
    void TearDown() override {
        if (manager) {
            manager->Shutdown();
            manager.reset();
        }
    }
    // Init, then one front end connected and made current.
    void StartWithClient(Client& client) {
        ASSERT_TRUE(manager->Init());
        ConnectAnother(client);
    }
    void ConnectAnother(Client& client) {
        CameraManager::Connection* before = Probe::Current(*manager);
        const HANDLE portBefore = Probe::RequestPort(*manager);
        ASSERT_TRUE(tb::WaitUntil([&] { return client.Open(); }, kWaitMs));
        // Current together with its new request port.
        ASSERT_TRUE(tb::WaitUntil(
            [&] {
                CameraManager::Connection* now = Probe::Current(*manager);
                const HANDLE port = Probe::RequestPort(*manager);
                return now != nullptr && now != before && port != nullptr && port != portBefore;
            },
            kWaitMs));
        ASSERT_NE(nullptr, client.Section());
    }

    std::unique_ptr<CameraManager> manager;
};

}  // namespace camera_manager_test
