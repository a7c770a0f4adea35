// A camera front end for the tests, the demo and the benchmark: a separate process that connects
// to the camera pipe and opens the camera section of the monitor whose process id it is given,
// answers start and stop, writes frames into the section, sets the frame-ready word and
// announces each frame on the pipe. Its hostile modes misbehave on purpose.
//
//   camera_frontend.exe <monitor pid> <mode> [name=value ...]
//
// Modes (exit code 0 means the script ran as expected; see each for other codes):
//   stream   wait for start, send `frames` frames of `bytes` bytes (announcing `announce` bytes,
//            type `type`, frame-ready word `ready`, messages of `msglen` bytes), each once the
//            previous one was taken, then wait for stop when stop=1. width/height, when given,
//            must be what the start message carries.
//   hold     stay connected, reading, for hold_ms, until the pipe breaks or until `until`
//            messages came; exits with the number of messages received.
//   silent   connect and never read, for hold_ms.
//   oversize after delay_ms, send one message of 40 bytes; 0 once the monitor has dropped us.
//   garbage  after start, send `frames` messages of odd types and byte counts, back to back.
//   cycle    `count` times: connect, announce one frame of `bytes` bytes (when bytes > 0), wait
//            until it is taken or given up, drop the connection.
//   soak     `count` times: connect, misbehave in one of five ways, drop the connection.
//   flood    open `connections` connections one after the other, then announce frames on all of
//            them back to back, the frame-ready word set and no request needed, for `ms`
//            milliseconds; a connection that breaks is opened again whenever the pipe is there.
//            Keeps at section offset 0x00 the number of connections open, at 0x04 the number of
//            messages the monitor has taken (words the monitor does not use).
#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testbench/camera/frame_pattern.h"
#include "testbench/camera/pipe_message.h"

namespace {

constexpr uint32_t kSectionSize = 0x97000;
constexpr uint32_t kFrameReadyOffset = 0x18;
constexpr uint32_t kFrameOffset = 0x1c;
constexpr DWORD kIoTimeoutMs = 5000;

enum ExitCode {
    kOk = 0,
    kUsage = 2,
    kNoPipe = 3,
    kNoSection = 4,
    kNoStart = 10,
    kNotTaken = 11,
    kNoStop = 12,
    kWriteFailed = 13,
    kNotDropped = 30,
};

std::map<std::string, std::string> g_options;

uint32_t Option(const char* name, uint32_t fallback) {
    const auto it = g_options.find(name);
    return it == g_options.end()
               ? fallback
               : static_cast<uint32_t>(std::strtoul(it->second.c_str(), nullptr, 0));
}

bool HasOption(const char* name) {
    return g_options.count(name) != 0;
}

struct Message {
    uint32_t words[6];
};

// One connection to the camera pipe, with a read always pending on a thread of its own: the
// monitor's messages on an unbuffered pipe wait until the front end reads them.
class Pipe {
  public:
    bool Open(DWORD pid, DWORD timeoutMs) {
        const std::wstring name = L"\\\\.\\pipe\\orvdevices-camera-" + std::to_wstring(pid);
        const ULONGLONG deadline = GetTickCount64() + timeoutMs;
        for (;;) {
            handle_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                  OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
            if (handle_ != INVALID_HANDLE_VALUE) {
                break;
            }
            if (GetTickCount64() >= deadline) {
                handle_ = nullptr;
                return false;
            }
            if (GetLastError() == ERROR_PIPE_BUSY) {
                WaitNamedPipeW(name.c_str(), 50);
            } else {
                Sleep(5);  // the next instance is not listening yet
            }
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(handle_, &mode, nullptr, nullptr);
        return true;
    }

    void StartReading() {
        reader_ = std::thread([this] { ReadLoop(); });
    }

    // Sends one message of `length` bytes; waits until the monitor has taken it.
    bool Send(const void* bytes, DWORD length) {
        return camera_test::SendPipeMessage(handle_, bytes, length, kIoTimeoutMs);
    }

    // The next message from the monitor; false after the time limit or once the pipe broke.
    bool Receive(Message* message, DWORD timeoutMs) {
        std::unique_lock<std::mutex> hold(mutex_);
        if (!changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                               [this] { return !messages_.empty() || broken_; })) {
            return false;
        }
        if (messages_.empty()) {
            return false;
        }
        *message = messages_.front();
        messages_.pop_front();
        return true;
    }

    bool WaitBroken(DWORD timeoutMs) {
        std::unique_lock<std::mutex> hold(mutex_);
        return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                                 [this] { return broken_; });
    }

    void Close() {
        if (handle_ != nullptr) {
            stop_ = true;
            // Until the reader has seen it: a read issued just after a cancel would wait on.
            while (reader_.joinable() && !readerDone_) {
                CancelIoEx(handle_, nullptr);
                Sleep(1);
            }
            if (reader_.joinable()) {
                reader_.join();
            }
            CloseHandle(handle_);
            handle_ = nullptr;
        }
    }

    ~Pipe() { Close(); }

  private:
    void ReadLoop() {
        HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        while (!stop_) {
            uint8_t buffer[64] = {};
            OVERLAPPED read = {};
            read.hEvent = event;
            ResetEvent(event);
            DWORD got = 0;
            bool ok = ReadFile(handle_, buffer, sizeof(buffer), nullptr, &read) != FALSE;
            if (!ok && GetLastError() == ERROR_IO_PENDING) {
                ok = GetOverlappedResult(handle_, &read, &got, TRUE) != FALSE;
            } else if (ok) {
                GetOverlappedResult(handle_, &read, &got, FALSE);
            }
            std::lock_guard<std::mutex> hold(mutex_);
            if (!ok) {
                broken_ = true;
                changed_.notify_all();
                break;
            }
            Message message = {};
            std::memcpy(&message, buffer, got < sizeof(message) ? got : sizeof(message));
            messages_.push_back(message);
            changed_.notify_all();
        }
        CloseHandle(event);
        readerDone_ = true;
    }

    HANDLE handle_ = nullptr;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> readerDone_{false};
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<Message> messages_;
    bool broken_ = false;
};

class Section {
  public:
    bool Open(DWORD pid) {
        const std::wstring name = L"Local\\orvdevices-camera-memory-" + std::to_wstring(pid);
        handle_ = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, name.c_str());
        if (handle_ == nullptr) {
            return false;
        }
        view_ = static_cast<uint8_t*>(MapViewOfFile(handle_, FILE_MAP_ALL_ACCESS, 0, 0, 0));
        return view_ != nullptr;
    }
    ~Section() {
        if (view_ != nullptr) {
            UnmapViewOfFile(view_);
        }
        if (handle_ != nullptr) {
            CloseHandle(handle_);
        }
    }

    uint32_t ready() const {
        return __atomic_load_n(reinterpret_cast<uint32_t*>(view_ + kFrameReadyOffset),
                               __ATOMIC_ACQUIRE);
    }
    void SetReady(uint32_t value) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(view_ + kFrameReadyOffset), value,
                         __ATOMIC_RELEASE);
    }
    // Waits until the monitor has taken (or given up) the frame announced last.
    bool WaitTaken(DWORD timeoutMs) const {
        const ULONGLONG deadline = GetTickCount64() + timeoutMs;
        while (ready() != 0) {
            if (GetTickCount64() >= deadline) {
                return false;
            }
            Sleep(0);
        }
        return true;
    }
    // One of the words at the start of the section that the monitor leaves alone.
    void Add(uint32_t offset, int32_t value) {
        __atomic_fetch_add(reinterpret_cast<int32_t*>(view_ + offset), value, __ATOMIC_ACQ_REL);
    }
    void WriteFrame(uint32_t frame, uint32_t bytes) {
        const uint32_t room = kSectionSize - kFrameOffset;
        const uint32_t count = bytes < room ? bytes : room;
        for (uint32_t i = 0; i < count; ++i) {
            view_[kFrameOffset + i] = camera_test::FrameByte(frame, i);
        }
    }

  private:
    HANDLE handle_ = nullptr;
    uint8_t* view_ = nullptr;
};

bool Announce(Pipe& pipe, uint32_t type, uint32_t byteCount, uint32_t length) {
    std::vector<uint8_t> bytes(length < 24 ? 24 : length, 0);
    const uint32_t words[6] = {0, type, 0, 0, 0, byteCount};
    std::memcpy(bytes.data(), words, sizeof(words));
    return pipe.Send(bytes.data(), length);
}

bool IsMessage(const Message& m, uint32_t type, uint32_t w, uint32_t h, uint32_t rate) {
    return m.words[0] == 0 && m.words[1] == type && m.words[2] == w && m.words[3] == h &&
           m.words[4] == rate && m.words[5] == 0;
}

int Stream(DWORD pid, Pipe& pipe) {
    Section section;
    if (!section.Open(pid)) {
        return kNoSection;
    }
    // A stop before any start (the guest switching off before we connected) means nothing.
    Message start = {};
    bool received = false;
    do {
        received = pipe.Receive(&start, Option("wait_ms", 10000));
    } while (received && IsMessage(start, 4, 0, 0, 0));
    if (!received || start.words[0] != 0 || start.words[1] != 3 || start.words[4] != 30 ||
        start.words[5] != 0 || (HasOption("width") && start.words[2] != Option("width", 0)) ||
        (HasOption("height") && start.words[3] != Option("height", 0))) {
        return kNoStart;
    }
    const uint32_t frames = Option("frames", 1);
    const uint32_t bytes = Option("bytes", 0x96000);
    const uint32_t announce = Option("announce", bytes);
    for (uint32_t f = 0; f < frames; ++f) {
        if (!section.WaitTaken(kIoTimeoutMs)) {
            return kNotTaken;
        }
        section.WriteFrame(Option("first", 0) + f, bytes);
        section.SetReady(Option("ready", 1));
        if (!Announce(pipe, Option("type", 3), announce, Option("msglen", 24))) {
            return kWriteFailed;
        }
    }
    if (Option("stop", 1) != 0) {
        Message stop = {};
        if (!pipe.Receive(&stop, Option("wait_ms", 10000)) || !IsMessage(stop, 4, 0, 0, 0)) {
            return kNoStop;
        }
    } else {
        section.WaitTaken(kIoTimeoutMs);  // closing at once could discard the last message
    }
    return kOk;
}

int Garbage(DWORD pid, Pipe& pipe) {
    Section section;
    if (!section.Open(pid)) {
        return kNoSection;
    }
    Message start = {};
    if (!pipe.Receive(&start, Option("wait_ms", 10000))) {
        return kNoStart;
    }
    static const uint32_t kTypes[] = {0, 1, 2, 4, 5, 0xFFFFFFFFu, 0x80000003u, 0x103u};
    const uint32_t frames = Option("frames", 8);
    for (uint32_t f = 0; f < frames; ++f) {
        section.WriteFrame(f, 64);
        section.SetReady(f + 1);
        const uint32_t type = kTypes[f % (sizeof(kTypes) / sizeof(kTypes[0]))];
        if (!Announce(pipe, type, 0xFFFFFFFFu - f * 0x10001u, 24)) {
            return kWriteFailed;
        }
    }
    section.SetReady(0);
    return kOk;
}

// One round of the hostile soak: connect, misbehave, drop.
void SoakRound(DWORD pid, uint32_t round, Section& section) {
    Pipe pipe;
    if (!pipe.Open(pid, 2000)) {
        return;
    }
    pipe.StartReading();
    switch (round % 5) {
        case 0:  // a message longer than the monitor reads
            Announce(pipe, 3, 100, 40);
            pipe.WaitBroken(1000);
            break;
        case 1:  // a short message, words missing
            section.SetReady(1);
            Announce(pipe, 3, 0, 6);
            break;
        case 2:  // a type nobody knows
            section.SetReady(1);
            Announce(pipe, 0xBAD0 + round, 64, 24);
            break;
        case 3:  // a byte count past the slot and the section
            section.WriteFrame(round, 64);
            section.SetReady(1);
            Announce(pipe, 3, 0xFFFFFFF0u, 24);
            break;
        default:  // connect and drop at once
            break;
    }
}

constexpr uint32_t kFloodOpenAt = 0x00;   // u32: connections open
constexpr uint32_t kFloodTakenAt = 0x04;  // u32: messages taken

// Frame-ready messages back to back on every connection: each one the monitor takes costs it a
// wait for a request that never comes.
int Flood(DWORD pid, DWORD connectMs) {
    Section section;
    if (!section.Open(pid)) {
        return kNoSection;
    }
    const uint32_t count = Option("connections", 6);
    std::vector<std::unique_ptr<Pipe>> pipes;
    for (uint32_t i = 0; i < count; ++i) {
        pipes.emplace_back(new Pipe());
        if (!pipes.back()->Open(pid, connectMs)) {
            return kNoPipe;
        }
        pipes.back()->StartReading();
        section.Add(kFloodOpenAt, 1);
    }
    const ULONGLONG end = GetTickCount64() + Option("ms", 5000);
    std::vector<std::thread> threads;
    for (uint32_t i = 0; i < count; ++i) {
        threads.emplace_back([&, i] {
            std::unique_ptr<Pipe>& pipe = pipes[i];
            bool open = true;
            while (GetTickCount64() < end) {
                if (!open) {
                    pipe.reset(new Pipe());
                    open = pipe->Open(pid, 50);
                    if (open) {
                        pipe->StartReading();
                        section.Add(kFloodOpenAt, 1);
                    }
                    continue;
                }
                section.SetReady(1);
                if (Announce(*pipe, 3, 64, 24)) {
                    section.Add(kFloodTakenAt, 1);
                } else if (pipe->WaitBroken(0)) {
                    open = false;
                    section.Add(kFloodOpenAt, -1);
                } else {
                    Sleep(1);  // refused before our reader has seen the break
                }
            }
        });
    }
    for (std::thread& thread : threads) {
        thread.join();
    }
    return kOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: camera_frontend <monitor pid> <mode> [name=value ...]\n");
        return kUsage;
    }
    const DWORD pid = static_cast<DWORD>(std::strtoul(argv[1], nullptr, 10));
    const std::string mode = argv[2];
    for (int i = 3; i < argc; ++i) {
        const char* eq = std::strchr(argv[i], '=');
        if (eq != nullptr) {
            g_options[std::string(argv[i], static_cast<size_t>(eq - argv[i]))] = eq + 1;
        }
    }
    const DWORD connectMs = Option("connect_ms", 10000);
    if (mode == "flood") {
        return Flood(pid, connectMs);
    }

    if (mode == "cycle" || mode == "soak") {
        Section section;
        if (!section.Open(pid)) {
            return kNoSection;
        }
        const uint32_t count = Option("count", 10);
        const uint32_t bytes = Option("bytes", 0);
        uint32_t connected = 0;
        for (uint32_t round = 0; round < count; ++round) {
            if (mode == "soak") {
                SoakRound(pid, round, section);
                continue;
            }
            Pipe pipe;
            if (!pipe.Open(pid, connectMs)) {
                continue;
            }
            ++connected;
            pipe.StartReading();
            if (bytes != 0) {
                section.WaitTaken(1000);
                section.WriteFrame(round, bytes);
                section.SetReady(1);
                Announce(pipe, 3, bytes, 24);
                section.WaitTaken(1000);
            }
        }
        return mode == "cycle" && connected != count ? kNoPipe : kOk;
    }

    Pipe pipe;
    if (!pipe.Open(pid, connectMs)) {
        return kNoPipe;
    }
    if (mode == "silent") {
        Sleep(Option("hold_ms", 3000));
        return kOk;
    }
    pipe.StartReading();
    if (mode == "stream") {
        return Stream(pid, pipe);
    }
    if (mode == "garbage") {
        return Garbage(pid, pipe);
    }
    if (mode == "hold") {
        const uint32_t until = Option("until", 0xFFFFFFFFu);
        const ULONGLONG deadline = GetTickCount64() + Option("hold_ms", 3000);
        uint32_t received = 0;
        Message message = {};
        while (received < until && GetTickCount64() < deadline) {
            if (pipe.Receive(&message, 10)) {
                ++received;
            } else if (pipe.WaitBroken(0)) {
                break;
            }
        }
        return static_cast<int>(received);
    }
    if (mode == "oversize") {
        Sleep(Option("delay_ms", 0));
        Announce(pipe, 3, 100, 40);
        return pipe.WaitBroken(kIoTimeoutMs) ? kOk : kNotDropped;
    }
    return kUsage;
}
