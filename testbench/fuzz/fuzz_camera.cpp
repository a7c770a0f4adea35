// The camera device under a hostile guest and hostile front ends: the guest switches streaming on
// and off, asks for any slot and rewrites its slot words, while front ends on threads of their own
// connect and go away, announce frames of any byte count with the frame-ready word set or not,
// send messages of any type and length, and sometimes stop reading the pipe.
#include <windows.h>

#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "devices/camera/camera_device.h"
#include "devices/camera/camera_manager.h"
#include "testbench/fuzz/fuzz.h"
#include "testbench/processes.h"
#include "testbench/registry.h"

namespace fuzz {

namespace {

constexpr uint32_t kControl = kCameraRegControl;
constexpr uint32_t kStatus = kCameraRegStatus;
constexpr uint32_t kWidth = kCameraRegWidth;
constexpr uint32_t kHeight = kCameraRegHeight;
constexpr uint32_t kRequest = kCameraRegRequest;
constexpr uint32_t kSlotCount = kCameraSlotCount;
constexpr uint32_t kSlotSize = kCameraSlotSize;
// The front end's side: the section's layout and the pipe messages.
constexpr uint32_t kSectionSize = kCameraSectionSize;
constexpr uint32_t kFrameReadyAt = kCameraSectionFrameReady;
constexpr uint32_t kFrameAt = kCameraSectionFrame;
constexpr uint32_t kFrameArea = kCameraSectionFrameArea;
constexpr uint32_t kTypeStartOrFrame = kCameraMessageFrameReady;
constexpr uint32_t kTypeStop = kCameraMessageStop;

struct Message {
    uint32_t words[6];
};

std::wstring PipeName() {
    return L"\\\\.\\pipe\\orvdevices-camera-" + std::to_wstring(GetCurrentProcessId());
}

// The camera section as a front end maps it, until the storm is over (Cleanup): a view kept past
// it would keep the section, and the next storm's manager would find it instead of making its own.
std::atomic<uint8_t*> g_view{nullptr};

// The section's view; null until the manager has created the section.
uint8_t* Section() {
    std::atomic<uint8_t*>& view = g_view;
    if (uint8_t* mapped = view.load(std::memory_order_acquire)) {
        return mapped;
    }
    const std::wstring name =
        L"Local\\orvdevices-camera-memory-" + std::to_wstring(GetCurrentProcessId());
    HANDLE section = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
    if (section == nullptr) {
        return nullptr;
    }
    uint8_t* mapped =
        static_cast<uint8_t*>(MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, kSectionSize));
    CloseHandle(section);  // the view keeps the section
    if (mapped == nullptr) {
        return nullptr;
    }
    uint8_t* expected = nullptr;
    if (!view.compare_exchange_strong(expected, mapped)) {
        UnmapViewOfFile(mapped);
        return expected;
    }
    return mapped;
}

// One front end's end of the pipe: a read kept pending, so that the manager's writes complete,
// and writes that give up after a second.
class FrontEnd {
  public:
    FrontEnd() {
        readEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        writeEvent_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    }
    ~FrontEnd() {
        Close();
        CloseHandle(readEvent_);
        CloseHandle(writeEvent_);
    }
    FrontEnd(const FrontEnd&) = delete;
    FrontEnd& operator=(const FrontEnd&) = delete;

    bool connected() const { return pipe_ != INVALID_HANDLE_VALUE; }

    bool Connect() {
        Close();
        pipe_ = CreateFileW(PipeName().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe_ == INVALID_HANDLE_VALUE) {
            return false;
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr);
        return true;
    }

    void Close() {
        if (pipe_ != INVALID_HANDLE_VALUE) {
            CancelIo(pipe_);
            if (reading_) {
                DWORD n = 0;
                GetOverlappedResult(pipe_, &read_, &n, TRUE);
            }
            CloseHandle(pipe_);
            pipe_ = INVALID_HANDLE_VALUE;
        }
        reading_ = false;
    }

    // Stops reading while staying connected: a message the manager writes meanwhile cannot go.
    void Hush() {
        if (reading_) {
            CancelIo(pipe_);
            DWORD n = 0;
            GetOverlappedResult(pipe_, &read_, &n, TRUE);
            reading_ = false;
        }
    }

    // Takes a message the manager sent, if one has arrived, and keeps a read pending. True with
    // the message when one was taken.
    bool Pump(Message* received = nullptr) {
        if (!connected()) {
            return false;
        }
        bool got = false;
        if (reading_) {
            DWORD n = 0;
            if (!GetOverlappedResult(pipe_, &read_, &n, FALSE)) {
                if (GetLastError() == ERROR_IO_INCOMPLETE) {
                    return false;
                }
                reading_ = false;  // broken, or a message too long for the buffer
                return false;
            }
            reading_ = false;
            if (received != nullptr && n >= sizeof(Message)) {
                std::memcpy(received, buffer_, sizeof(Message));
                got = true;
            }
        }
        std::memset(&read_, 0, sizeof(read_));
        ResetEvent(readEvent_);
        read_.hEvent = readEvent_;
        if (ReadFile(pipe_, buffer_, sizeof(buffer_), nullptr, &read_) ||
            GetLastError() == ERROR_IO_PENDING || GetLastError() == ERROR_MORE_DATA) {
            reading_ = true;
        }
        return got;
    }

    bool Send(const void* bytes, DWORD length) {
        if (!connected()) {
            return false;
        }
        OVERLAPPED write = {};
        ResetEvent(writeEvent_);
        write.hEvent = writeEvent_;
        if (!WriteFile(pipe_, bytes, length, nullptr, &write) &&
            GetLastError() != ERROR_IO_PENDING) {
            return false;
        }
        // The manager's worker may take up to half a second to read: a read stays pending
        // meanwhile, so that a start or stop message it writes to this front end goes out at once.
        const ULONGLONG deadline = GetTickCount64() + 1000;
        for (;;) {
            const ULONGLONG now = GetTickCount64();
            const HANDLE events[] = {writeEvent_, readEvent_};
            const DWORD woke = now >= deadline
                                   ? WAIT_TIMEOUT
                                   : WaitForMultipleObjects(reading_ ? 2 : 1, events, FALSE,
                                                            static_cast<DWORD>(deadline - now));
            if (woke == WAIT_OBJECT_0 + 1) {
                Pump();
                continue;
            }
            if (woke != WAIT_OBJECT_0) {
                CancelIoEx(pipe_, &write);
            }
            break;
        }
        DWORD n = 0;
        return GetOverlappedResult(pipe_, &write, &n, TRUE) != 0;
    }

  private:
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE readEvent_;
    HANDLE writeEvent_;
    OVERLAPPED read_ = {};
    bool reading_ = false;
    uint8_t buffer_[64];
};

// A byte count biased to the edges of a slot and of the section's frame area.
uint32_t AnyByteCount(Rng& rng) {
    static const uint32_t kCounts[] = {
        0, 1, kSlotSize, kSlotSize + 1, kFrameArea, kFrameArea + 1, 0xFFFFFFFF, 0x80000000};
    return rng.OneIn(2) ? rng.Pick(kCounts) : rng.Below(kFrameArea + 0x2000);
}

// Set while a busy teardown readies its own front end: the others keep reading but neither
// connect nor send, so that the one front end it connects becomes current and stays so.
std::atomic<bool> g_frontEndsQuiet{false};

void FrontEndStep(HostRun& host) {
    Rng& rng = host.rng();
    FrontEnd& front = host.State<FrontEnd>();
    front.Pump();
    if (g_frontEndsQuiet.load()) {
        Sleep(1);
        return;
    }
    if (!front.connected()) {
        host.Note("front end connects");
        if (!front.Connect()) {
            Sleep(2);
        }
        return;
    }
    uint8_t* section = Section();
    switch (rng.Below(16)) {
        case 0:
            host.Note("front end goes away");
            front.Close();
            break;
        case 1: {
            // A message of any length and content: over 32 bytes the manager drops the front end.
            uint8_t bytes[48];
            for (uint8_t& b : bytes) {
                b = static_cast<uint8_t>(rng.Next32());
            }
            const DWORD length = rng.Below(sizeof(bytes) + 1);
            host.Note("front end sends junk (length)", length);
            front.Send(bytes, length);
            break;
        }
        case 2:
            if (section != nullptr) {
                host.Note("front end sets frame ready");
                __atomic_store_n(reinterpret_cast<uint32_t*>(section + kFrameReadyAt),
                                 rng.Value32(), __ATOMIC_RELEASE);
            }
            break;
        case 3: {
            // Now and then stays connected but stops reading for a while: a start or stop
            // message written to it meanwhile cannot go out.
            if (!rng.OneIn(16)) {
                break;
            }
            const DWORD ms = 50 + rng.Below(1000);
            host.Note("front end stops reading (ms)", ms);
            front.Hush();
            Sleep(ms);
            break;
        }
        default: {
            const uint32_t count = AnyByteCount(rng);
            if (section != nullptr) {
                section[kFrameAt + rng.Below(kFrameArea)] = static_cast<uint8_t>(rng.Next32());
                __atomic_store_n(reinterpret_cast<uint32_t*>(section + kFrameReadyAt),
                                 rng.OneIn(6) ? 0u : 1u, __ATOMIC_RELEASE);
            }
            Message frame = {{0, rng.OneIn(8) ? rng.Value32() : kTypeStartOrFrame, rng.Next32(),
                              rng.Next32(), rng.Next32(), count}};
            host.Note("front end announces a frame (type, byte count)", frame.words[1], count);
            front.Send(&frame, rng.OneIn(8) ? rng.Below(sizeof(frame)) : sizeof(frame));
            break;
        }
    }
}

void FrontEndFinish(HostRun& host) {
    host.DropState();
}

void Control(Run& run) {
    Rng& rng = run.rng();
    static const uint32_t kValues[] = {0x3, 0x2, 0x1, 0x0, 0x3};
    run.Write32(kControl, rng.OneIn(4) ? rng.Value32() : rng.Pick(kValues));
}

void Geometry(Run& run) {
    Rng& rng = run.rng();
    run.Write32(rng.OneIn(2) ? kWidth : kHeight, rng.Value32());
}

void RequestSlot(Run& run) {
    Rng& rng = run.rng();
    const uint32_t slot = rng.OneIn(6) ? rng.Value32() : rng.Below(kSlotCount);
    run.Write32(kRequest, slot);
}

void Status(Run& run) {
    Rng& rng = run.rng();
    run.Write32(kStatus, rng.OneIn(3) ? rng.Value32() : rng.Below(2));
}

void SlotWord(Run& run) {
    Rng& rng = run.rng();
    run.Poke32(1, 4 * rng.Below(kSlotCount), rng.Value32());
}

// Whether this run's VM has the camera switched on, and its registry (one run a process).
bool g_cameraOn;
tb::ScopedVmRegistry* g_registry;

void Prepare(Run& run) {
    auto registry = std::make_shared<tb::ScopedVmRegistry>();
    g_registry = registry.get();
    // Mostly switched on; sometimes off, when every access must do nothing.
    const bool on = !run.rng().OneIn(6);
    g_cameraOn = on;
    run.Note("Camera", on ? 1 : 0);
    if (on) {
        registry->SetDword(tb::Key::Config, L"Camera", 1);
    }
    run.Hold(registry);
}

// What StartStreaming got to.
struct Streaming {
    bool connected = false;
    bool streaming = false;
    bool gotStart = false;
    Message start = {};
};

// A front end connects and the guest switches streaming on at 64 x 32; the start message is
// taken from the pipe.
Streaming StartStreaming(Run& run, FrontEnd& front) {
    Streaming result;
    uint32_t value = 0;
    bool& connected = result.connected;
    for (int i = 0; i < 200 && !connected; ++i) {
        connected = front.Connect();
        if (!connected) {
            Sleep(5);
        }
    }
    front.Pump();
    run.Write32(kControl, 0);
    run.Write32(kWidth, 64);
    run.Write32(kHeight, 32);
    // The worker makes the new front end current once it has taken its connect.
    bool& streaming = result.streaming;
    for (int i = 0; i < 2000 && !streaming; ++i) {
        front.Pump();
        run.Write32(kControl, 0x3);
        run.Read32(kControl, &value);
        streaming = value == 0x3;
        if (!streaming) {
            Sleep(1);
        }
    }
    for (int i = 0; i < 2000 && streaming && !result.gotStart; ++i) {
        result.gotStart = front.Pump(&result.start) && result.start.words[1] == kTypeStartOrFrame;
        Sleep(result.gotStart ? 0 : 1);
    }
    return result;
}

void Sanity(Run& run) {
    uint8_t* slots = run.Shared(2);
    uint32_t value = 0xA5A5A5A5u;
    if (!g_cameraOn) {
        // Switched off: reads give zeros, writes change nothing, both succeed.
        run.ExpectEq(0, run.Write32(kControl, 0x3), "control write while off");
        run.ExpectEq(0, run.Read32(kControl, &value), "control read while off");
        run.ExpectEq(0, value, "control reads 0 while off");
        run.ExpectEq(0, run.Write32(kRequest, 9), "a refused request while off");
        return;
    }
    // The worker takes the new front end's connect only after what the storm's front ends left
    // queued before it, each frame announcement up to its half second of waiting for a request:
    // seconds on a loaded machine. So each step waits on its condition for this long, not for a
    // number of tries.
    constexpr ULONGLONG kSanityMs = 30000;
    const auto waitFor = [](const auto& done) {
        const ULONGLONG deadline = GetTickCount64() + kSanityMs;
        for (;;) {
            if (done()) {
                return true;
            }
            if (GetTickCount64() >= deadline) {
                return false;
            }
            Sleep(1);
        }
    };
    FrontEnd front;
    Streaming started = StartStreaming(run, front);
    if (started.connected && !started.streaming) {
        started.streaming = waitFor([&] {
            front.Pump();
            run.Write32(kControl, 0x3);
            run.Read32(kControl, &value);
            return value == 0x3;
        });
        started.gotStart =
            started.streaming && waitFor([&] {
                return front.Pump(&started.start) && started.start.words[1] == kTypeStartOrFrame;
            });
    }
    const Message& start = started.start;
    run.Expect(started.connected, "a front end can connect");
    run.Expect(started.streaming, "streaming starts with a front end connected");
    run.Expect(started.gotStart && start.words[2] == 64 && start.words[3] == 32 &&
                   start.words[4] == kCameraFrameRate,
               "the start message carries the geometry");

    run.ExpectEq(0, run.Write32(kRequest, 2), "request slot 2");
    uint8_t* section = Section();
    constexpr uint32_t kBytes = 100;
    if (section == nullptr) {
        run.Fail("the camera section cannot be opened");
        return;
    }
    for (uint32_t i = 0; i < kBytes; ++i) {
        section[kFrameAt + i] = static_cast<uint8_t>(0x40 + i);
    }
    __atomic_store_n(reinterpret_cast<uint32_t*>(section + kFrameReadyAt), 1u, __ATOMIC_RELEASE);
    const Message frame = {{0, kTypeStartOrFrame, 0, 0, 0, kBytes}};
    run.Expect(front.Send(&frame, sizeof(frame)), "the front end announces a frame");
    const uint32_t* slotWords = reinterpret_cast<const uint32_t*>(run.Shared(1));
    const bool filled = waitFor([&] {
        front.Pump();
        return __atomic_load_n(&slotWords[2], __ATOMIC_ACQUIRE) == 1;
    });
    run.Expect(filled, "a requested slot is filled");
    run.Expect(std::memcmp(slots + 2 * kSlotSize, section + kFrameAt, kBytes) == 0,
               "the frame's bytes are in its slot");
    run.Read32(kStatus, &value);
    run.ExpectEq(1, value & 1, "status bit after a frame");
    run.ExpectEq(1, static_cast<uint64_t>(run.device().irqLevel()), "line after a frame");
    run.Write32(kStatus, 0);
    run.ExpectEq(0, static_cast<uint64_t>(run.device().irqLevel()), "line after status 0");
    run.Write32(kControl, 0);
    Message stop = {};
    const bool gotStop = waitFor([&] { return front.Pump(&stop) && stop.words[1] == kTypeStop; });
    run.Expect(gotStop, "streaming off sends the stop message");
}

// Several front ends announcing frames back to back while the guest asks for none, as a VM being
// powered off meets them: each message waits its time for a request that never comes, so the
// worker has one such wait queued for every connection when the device is destroyed. They go on
// through destruction, the memory taken away and an unload, until the storm is over.
class Flood {
  public:
    explicit Flood(unsigned connections) {
        for (unsigned i = 0; i < connections; ++i) {
            std::unique_ptr<FrontEnd> front(new FrontEnd);
            // One pipe instance listens at a time: the next one exists once the worker has taken
            // this connect.
            const ULONGLONG end = GetTickCount64() + 2000;
            while (!front->Connect() && GetTickCount64() < end) {
                Sleep(1);
            }
            if (front->connected()) {
                front->Pump();
                fronts_.push_back(std::move(front));
            }
        }
        for (const auto& front : fronts_) {
            threads_.emplace_back([this, f = front.get()] { Announce(*f); });
        }
    }
    ~Flood() {
        stop_.store(true);
        for (std::thread& thread : threads_) {
            thread.join();
        }
    }
    Flood(const Flood&) = delete;
    Flood& operator=(const Flood&) = delete;
    size_t connected() const { return fronts_.size(); }

  private:
    void Announce(FrontEnd& front) {
        const Message frame = {{0, kTypeStartOrFrame, 0, 0, 0, kSlotSize}};
        while (!stop_.load()) {
            if (uint8_t* section = Section()) {
                __atomic_store_n(reinterpret_cast<uint32_t*>(section + kFrameReadyAt), 1u,
                                 __ATOMIC_RELEASE);
            }
            if (!front.Send(&frame, sizeof(frame))) {
                Sleep(1);  // the pipe is gone: the manager has closed it
            }
        }
    }
    std::atomic<bool> stop_{false};
    std::vector<std::unique_ptr<FrontEnd>> fronts_;
    std::vector<std::thread> threads_;
};

// Flooding connections in a busy or unload ending: 2 to 32, by the seed.
unsigned FloodConnections(uint64_t seed) {
    return 2 + static_cast<unsigned>(MixSeed(seed, 0xF100D) % 31);
}

// The storm ends with the camera at work: streaming to a front end and every request the manager
// queues waiting for a frame, and in every other seed the "Camera" switch turned off while the VM
// runs, so that destruction meets requests of a device whose memory goes away next; then 2 to 32
// connections flood it with frame-ready messages (Flood). The front end announces frames after
// destruction (AfterRevoke), and the others go on.
constexpr uint32_t kBusyRequests = 64;
FrontEnd* g_busyFront;

void Busy(Run& run) {
    if (!g_cameraOn) {
        return;  // no manager was started
    }
    auto front = std::make_shared<FrontEnd>();
    run.Hold(front);
    g_busyFront = front.get();
    g_frontEndsQuiet.store(true);
    Sleep(30);  // a front end's step under way ends
    const Streaming started = StartStreaming(run, *front);
    run.Note("busy: connected, streaming", started.connected, started.streaming);
    for (uint32_t i = 0; i < kBusyRequests; ++i) {
        run.Write32(kRequest, i % kSlotCount);
    }
    const unsigned connections = FloodConnections(run.seed());
    auto flood = std::make_shared<Flood>(connections);
    run.Hold(flood);
    run.Note("busy: flooding connections (wanted, connected)", connections, flood->connected());
    if ((run.seed() >> 1) & 1) {
        run.Note("busy: Camera switched to 0 before destruction");
        g_registry->SetDword(tb::Key::Config, L"Camera", 0);
    }
}

// Frames announced into a destroyed device: the manager must have let go of its requests.
void AfterRevoke(Run& run) {
    FrontEnd* front = g_busyFront;
    uint8_t* section = Section();
    if (front == nullptr || section == nullptr) {
        g_frontEndsQuiet.store(false);
        return;
    }
    run.Note("busy: the front end announces frames after destruction");
    const ULONGLONG end = GetTickCount64() + 200;
    while (GetTickCount64() < end) {
        front->Pump();
        __atomic_store_n(reinterpret_cast<uint32_t*>(section + kFrameReadyAt), 1u,
                         __ATOMIC_RELEASE);
        const Message frame = {{0, kTypeStartOrFrame, 0, 0, 0, kSlotSize}};
        if (!front->Send(&frame, sizeof(frame))) {
            Sleep(2);
        }
    }
    g_frontEndsQuiet.store(false);
}

// The test front end as a separate process, in its hostile soak (connects, sends messages longer
// than the manager reads, short ones, unknown types, byte counts past the slot, drops at once),
// or silent for a while, or sending odd messages back to back.
void FrontEndProcess(HostRun& host) {
    Rng& rng = host.rng();
    if (g_frontEndsQuiet.load()) {
        Sleep(5);
        return;
    }
    std::wstring args;
    switch (rng.Below(8)) {
        case 0:
            args = L"silent hold_ms=" + std::to_wstring(100 + rng.Below(700));
            break;
        case 1:
            args = L"garbage frames=" + std::to_wstring(1 + rng.Below(20)) + L" hold_ms=500";
            break;
        default:
            args = L"soak count=" + std::to_wstring(1 + rng.Below(10));
            break;
    }
    host.Note("camera_frontend.exe (mode)", args[0]);
    const std::wstring program = tb::ExecutableDirectory() + L"camera_frontend.exe";
    const std::wstring line =
        L"\"" + program + L"\" " + std::to_wstring(GetCurrentProcessId()) + L" " + args;
    PROCESS_INFORMATION process = {};
    if (!tb::StartProcess(program, line, &process)) {
        Sleep(10);
        return;
    }
    CloseHandle(process.hThread);
    // A script that waits for a start that never comes is cut short, and so is every one when
    // the storm ends.
    const ULONGLONG deadline = GetTickCount64() + 5000;
    while (WaitForSingleObject(process.hProcess, 20) == WAIT_TIMEOUT) {
        if (host.stop.load() || g_frontEndsQuiet.load() || GetTickCount64() > deadline) {
            TerminateProcess(process.hProcess, 1);
            WaitForSingleObject(process.hProcess, 5000);
            break;
        }
    }
    CloseHandle(process.hProcess);
}

void Cleanup() {
    g_busyFront = nullptr;
    g_frontEndsQuiet.store(false);
    if (uint8_t* view = g_view.exchange(nullptr)) {
        UnmapViewOfFile(view);
    }
}

Target MakeCameraTarget() {
    Target target;
    target.name = "camera";
    target.record = "orvcamera";
    target.actions = PciActions();
    target.actions.push_back({"control", 6, Control});
    target.actions.push_back({"geometry", 2, Geometry});
    target.actions.push_back({"request slot", 10, RequestSlot});
    target.actions.push_back({"status", 4, Status});
    target.actions.push_back({"slot word", 3, SlotWord});
    target.hosts = {{"front end", 2, FrontEndStep, FrontEndFinish, true},
                    {"front-end process", 1, FrontEndProcess, nullptr, true}};
    // Front ends keep announcing frames while the device is destroyed and after.
    target.hostsAcrossDestruct = true;
    target.prepare = Prepare;
    target.logFormats = {
        "CameraDestruct -> %p",
        "Forcibly stop streaming as frontend is closed...\n",
    };
    target.sanity = Sanity;
    target.busy = Busy;
    target.afterRevoke = AfterRevoke;
    target.cleanup = Cleanup;
    return target;
}

}  // namespace

FUZZ_TARGET(MakeCameraTarget);

}  // namespace fuzz
