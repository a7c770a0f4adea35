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
#include <vector>

#include "devices/camera/camera_manager.h"
#include "testbench/camera/pipe_message.h"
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
    static HANDLE WorkerThread(CameraManager& m) { return m.workerThread; }
    static bool WorkerEnded(CameraManager& m) { return m.workerEnded.load(); }
    // Only while no worker runs.
    static size_t ConnectionCount(CameraManager& m) { return m.connections.size(); }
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
    return L"\\\\.\\pipe\\orvdevices-camera-" + std::to_wstring(GetCurrentProcessId());
}
inline std::wstring SectionName() {
    return L"Local\\orvdevices-camera-memory-" + std::to_wstring(GetCurrentProcessId());
}

constexpr DWORD kWaitMs = 5000;  // limit of every wait for something that must happen

// A front end in this process: the client end of the pipe and a view of the section.
class Client {
  public:
    bool Open() {
        pipe_ = CreateFileW(PipeName().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe_ == INVALID_HANDLE_VALUE) {
            pipe_ = nullptr;
            return false;
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr);
        readDone_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return true;
    }
    ~Client() {
        Close();
        if (view_ != nullptr) {
            UnmapViewOfFile(view_);
            CloseHandle(section_);
        }
    }
    void Close() {
        if (pipe_ != nullptr) {
            CancelIoEx(pipe_, nullptr);
            DWORD n = 0;
            if (reading_) {
                GetOverlappedResult(pipe_, &read_, &n, TRUE);
            }
            CloseHandle(pipe_);
            CloseHandle(readDone_);
            pipe_ = nullptr;
            reading_ = false;
        }
    }
    HANDLE pipe() const { return pipe_; }

    // A read pending, so that the manager's unbuffered writes can go out.
    void ArmRead() {
        read_ = {};
        read_.hEvent = readDone_;
        ResetEvent(readDone_);
        reading_ = ReadFile(pipe_, buffer_, sizeof(buffer_), nullptr, &read_) ||
                   GetLastError() == ERROR_IO_PENDING;
    }
    // The message the armed read received; empty after the time limit.
    std::vector<uint8_t> Collect(DWORD timeoutMs = 5000) {
        DWORD n = 0;
        if (!reading_ || WaitForSingleObject(readDone_, timeoutMs) != WAIT_OBJECT_0 ||
            !GetOverlappedResult(pipe_, &read_, &n, FALSE)) {
            if (reading_ && WaitForSingleObject(readDone_, 0) == WAIT_OBJECT_0) {
                reading_ = false;  // completed, with an error
            }
            return {};
        }
        reading_ = false;
        return std::vector<uint8_t>(buffer_, buffer_ + n);
    }
    bool Send(const void* bytes, DWORD length) {
        return camera_test::SendPipeMessage(pipe_, bytes, length, 5000);
    }
    bool Announce(uint32_t type, uint32_t byteCount) {
        const uint32_t message[6] = {0, type, 0, 0, 0, byteCount};
        return Send(message, sizeof(message));
    }

    // The section, as a front end opens it by name.
    uint8_t* Section() {
        if (view_ == nullptr) {
            section_ = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, SectionName().c_str());
            if (section_ != nullptr) {
                view_ = static_cast<uint8_t*>(
                    MapViewOfFile(section_, FILE_MAP_ALL_ACCESS, 0, 0, kCameraSectionSize));
            }
        }
        return view_;
    }
    uint32_t ReadyWord() {
        return __atomic_load_n(reinterpret_cast<uint32_t*>(Section() + kCameraSectionFrameReady),
                               __ATOMIC_ACQUIRE);
    }
    void SetReadyWord(uint32_t value) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(Section() + kCameraSectionFrameReady), value,
                         __ATOMIC_RELEASE);
    }
    // Writes n bytes of the frame's pattern from offset 0x1c and sets the word.
    void PlaceFrame(uint32_t seed, uint32_t n, uint32_t ready = 1) {
        uint8_t* frame = Section() + kCameraSectionFrame;
        for (uint32_t i = 0; i < n; ++i) {
            frame[i] = static_cast<uint8_t>(seed + i * 13);
        }
        SetReadyWord(ready);
    }

  private:
    HANDLE pipe_ = nullptr;
    HANDLE readDone_ = nullptr;
    OVERLAPPED read_ = {};
    bool reading_ = false;
    uint8_t buffer_[64] = {};
    HANDLE section_ = nullptr;
    uint8_t* view_ = nullptr;
};

// Destinations and the record of completions.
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
        // Current first, then the new request port.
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
