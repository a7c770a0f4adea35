// Cost of one camera frame's road: from the front end's frame-ready message to the guest's slot
// word reading 1, for a 614,400-byte frame, against what the platform itself takes for a pipe
// message there and back plus a copy of the same bytes.
//
// The front end is played in this process, through the real pipe and section, so that one clock
// times both ends. Per frame the guest first asks for slot 0 (outside the clock), the front end
// sets the frame-ready word and, on the clock, sends its message; the clock stops when slot
// word 0 reads 1. The baseline sends a 24-byte message on a message pipe of the same kind to a
// thread that copies the 614,400 bytes and answers with 24 bytes. The two parts of the baseline
// are also shown on their own: the copy repeated on one thread stays in its caches, where the
// copy of a thread just woken by a message mostly does not, on either side. The library's and
// the baseline's rounds are taken in turn, so that a change of the machine's load falls on both.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "bench/bench_table.h"
#include "core/guest_word.h"
#include "devices/camera/camera_device.h"
#include "devices/camera/camera_manager.h"
#include "testbench/camera/pipe_message.h"
#include "testbench/monitor.h"
#include "testbench/registry.h"

namespace {

constexpr int kRounds = 9;
constexpr int kFramesPerRound = 40;
constexpr uint32_t kFrameBytes = 614400;
constexpr DWORD kIoTimeoutMs = 5000;

volatile uint8_t g_copySink;

// The front end's end: the client side of the camera pipe with a reader that takes the start
// and stop messages, and the section.
class FrontEnd {
  public:
    bool Connect() {
        const DWORD pid = GetCurrentProcessId();
        const std::wstring pipeName = L"\\\\.\\pipe\\orvdevices-camera-" + std::to_wstring(pid);
        pipe_ = CreateFileW(pipeName.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe_ == INVALID_HANDLE_VALUE) {
            return false;
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr);
        const std::wstring sectionName = L"Local\\orvdevices-camera-memory-" + std::to_wstring(pid);
        section_ = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, sectionName.c_str());
        view_ = section_ == nullptr ? nullptr
                                    : static_cast<uint8_t*>(MapViewOfFile(
                                          section_, FILE_MAP_ALL_ACCESS, 0, 0, kCameraSectionSize));
        reader_ = std::thread([this] {
            HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            uint8_t buffer[64];
            while (!stop_) {
                OVERLAPPED read = {};
                read.hEvent = event;
                ResetEvent(event);
                DWORD n = 0;
                if (!ReadFile(pipe_, buffer, sizeof(buffer), nullptr, &read) &&
                    GetLastError() != ERROR_IO_PENDING) {
                    break;
                }
                if (!GetOverlappedResult(pipe_, &read, &n, TRUE)) {
                    break;
                }
            }
            CloseHandle(event);
            done_ = true;
        });
        return view_ != nullptr;
    }
    ~FrontEnd() {
        stop_ = true;
        while (reader_.joinable() && !done_) {
            CancelIoEx(pipe_, nullptr);
            Sleep(1);
        }
        if (reader_.joinable()) {
            reader_.join();
        }
        if (view_ != nullptr) {
            UnmapViewOfFile(view_);
        }
        if (section_ != nullptr) {
            CloseHandle(section_);
        }
        if (pipe_ != INVALID_HANDLE_VALUE) {
            CloseHandle(pipe_);
        }
    }
    uint8_t* view() const { return view_; }
    uint32_t& readyWord() const {
        return *reinterpret_cast<uint32_t*>(view_ + kCameraSectionFrameReady);
    }
    bool Announce(uint32_t bytes) {
        const uint32_t message[6] = {0, kCameraMessageFrameReady, 0, 0, 0, bytes};
        return camera_test::SendPipeMessage(pipe_, message, sizeof(message), kIoTimeoutMs);
    }

  private:
    HANDLE pipe_ = INVALID_HANDLE_VALUE;
    HANDLE section_ = nullptr;
    uint8_t* view_ = nullptr;
    std::thread reader_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> done_{false};
};

// The library: frame-ready message to slot word 1, ns per frame; negative when a frame is lost.
double LibraryRound(tb::Device& device, FrontEnd& frontEnd) {
    uint32_t& slotWord = *static_cast<uint32_t*>(device.State<CameraState>()->slotWords);
    double total = 0;
    for (int i = 0; i < kFramesPerRound; ++i) {
        device.Write32(kCameraRegRequest, 0);  // slot word 0 := 0, request queued
        StoreWord(frontEnd.readyWord(), 1);
        const double start = bench::Now();
        if (!frontEnd.Announce(kFrameBytes)) {
            return -1;
        }
        const double deadline = start + 5.0;
        while (LoadWord(slotWord) != kCameraSlotFilled) {
            if (bench::Now() > deadline) {
                return -1;
            }
        }
        total += bench::Now() - start;
    }
    return total * 1e9 / kFramesPerRound;
}

// The platform: a message pipe of the same kind, a thread that reads 24 bytes, copies the frame
// and answers with 24 bytes.
class EchoPipe {
  public:
    explicit EchoPipe(bool copy) : copy_(copy), source_(kFrameBytes, 0x5A), target_(kFrameBytes) {
        const std::wstring name =
            L"\\\\.\\pipe\\camera-bench-baseline-" + std::to_wstring(GetCurrentProcessId());
        server_ = CreateNamedPipeW(name.c_str(), PIPE_ACCESS_DUPLEX,
                                   PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT, 1, 0, 0,
                                   100, nullptr);
        client_ = CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                              0, nullptr);
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(client_, &mode, nullptr, nullptr);
        thread_ = std::thread([this] {
            uint8_t message[24];
            DWORD n = 0;
            while (ReadFile(server_, message, sizeof(message), &n, nullptr) && n != 0) {
                if (copy_) {
                    std::memcpy(target_.data(), source_.data(), kFrameBytes);
                }
                WriteFile(server_, message, sizeof(message), &n, nullptr);
            }
        });
    }
    ~EchoPipe() {
        CloseHandle(client_);  // the server's read fails and its thread ends
        thread_.join();
        CloseHandle(server_);
    }
    double Round() {
        uint8_t message[24] = {0, 0, 0, 0, 3};
        DWORD n = 0;
        const double start = bench::Now();
        for (int i = 0; i < kFramesPerRound; ++i) {
            WriteFile(client_, message, sizeof(message), &n, nullptr);
            ReadFile(client_, message, sizeof(message), &n, nullptr);
        }
        return (bench::Now() - start) * 1e9 / kFramesPerRound;
    }

  private:
    bool copy_;
    HANDLE server_;
    HANDLE client_;
    std::vector<uint8_t> source_;
    std::vector<uint8_t> target_;
    std::thread thread_;
};

}  // namespace

int main() {
    tb::ScopedVmRegistry registry;
    registry.SetDword(tb::Key::Config, L"Camera", 1);
    tb::Monitor monitor;
    monitor.SetIrqRecording(tb::IrqRecording::kCountOnly);
    tb::Device& device = monitor.ConstructAndPlace("orvcamera");
    if (!device.constructed() || device.constructStatus() != 0) {
        std::printf("camera frame: the device was not built (%d)\n", device.constructStatus());
        return 1;
    }
    FrontEnd frontEnd;
    if (!frontEnd.Connect()) {
        std::printf("camera frame: no front end connection\n");
        return 1;
    }
    // Streaming on once the worker has made our connection current.
    const double connectBy = bench::Now() + 5.0;
    while ((device.Read32(kCameraRegControl) & kCameraControlStreaming) == 0 &&
           bench::Now() < connectBy) {
        device.Write32(kCameraRegControl, kCameraControlStreaming);
    }
    for (uint32_t i = 0; i < kFrameBytes; ++i) {
        frontEnd.view()[kCameraSectionFrame + i] = static_cast<uint8_t>(i * 7);
    }

    EchoPipe echo(true);
    echo.Round();  // warm-up of both
    LibraryRound(device, frontEnd);
    const bench::Pair pair = bench::MeasurePair(
        kRounds, [&] { return LibraryRound(device, frontEnd); }, [&] { return echo.Round(); });
    if (pair.library.min < 0) {
        std::printf("camera frame: a frame was lost\n");
        return 1;
    }
    std::printf(
        "camera frame 614400 B: %.1f us/frame, pipe round trip + copy %.1f us, ratio %.2f\n",
        pair.library.median / 1000, pair.baseline.median / 1000, pair.ratio.median);
    bench::Row("camera frame-ready to slot word, 614400 B", pair, 1.2);
    // Where the time goes: the two parts of the baseline on their own.
    const double pipeAlone = [] {
        EchoPipe bare(false);
        return bench::Measure(kRounds, [&] { return bare.Round(); }).median;
    }();
    std::vector<uint8_t> from(kFrameBytes, 1), to(kFrameBytes);
    const double copyAlone = bench::Measure(kRounds, [&] {
                                 const double start = bench::Now();
                                 for (int i = 0; i < kFramesPerRound; ++i) {
                                     from[i] = static_cast<uint8_t>(i);
                                     std::memcpy(to.data(), from.data(), kFrameBytes);
                                 }
                                 g_copySink = to[kFramesPerRound];  // keeps the copies
                                 return (bench::Now() - start) * 1e9 / kFramesPerRound;
                             }).median;
    std::printf("camera frame parts: pipe round trip %.1f us, copy of 614400 B %.1f us\n",
                pipeAlone / 1000, copyAlone / 1000);
    device.Write32(kCameraRegControl, 0);
    device.Destruct();
    return 0;
}
