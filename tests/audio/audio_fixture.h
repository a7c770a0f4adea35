// What the audio device's tests share: its exports, the back end's double, a constructed and
// placed device with its log and interrupt history cleared, and a host sender on a thread of its
// own whose return a test can wait for with a time limit.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "core/guest_word.h"
#include "devices/audio/audio_device.h"
#include "testbench/audio/audio_double.h"
#include "testbench/construction_checks.h"
#include "testbench/dll_directory.h"
#include "testbench/monitor.h"
#include "testbench/release_log.h"
#include "testbench/time_limits.h"

namespace audio_test {

using Lines = std::vector<std::string>;
using audio_double::Recorder;

constexpr DWORD kWaitMs = 10000;  // only ends a hung run; never a measure of speed
constexpr DWORD kStillMs = 100;   // how long a sender must stay blocked to count as waiting
// The guest's interface as its driver knows it, written out here rather than taken from the
// device's header, so that a number changed in the device fails these tests instead of changing
// with them.
constexpr uint32_t kRegGuestCommand = 0x00;      // W: hands the command area to the back end
constexpr uint32_t kRegAck = 0x08;               // W: lowers the line, releases the sender
constexpr uint32_t kHostCommandOffset = 0x000;   // region: the host-to-guest command word
constexpr uint32_t kGuestCommandOffset = 0x400;  // region: the guest-to-host command area
constexpr uint32_t kAreaSize = 0x400;            // the command area

constexpr char kBackEnd[] = "QV-Audio-Native.dll";
constexpr char kSuccess[] = "audio: AudioConstruct -> successful";
constexpr char kReadLine[] = "audio: %s -> %p %p %08llx %p %d";
constexpr char kWriteSizeLine[] = "audio: Cannot write %d bytes at IOMEM offset %ld";
constexpr char kWriteOffsetLine[] = "audio: Cannot write IOMEM offset %ld";
constexpr char kCaptureSizeLine[] = "audio: Failed to alloc capture buffer of size %d\n";
constexpr char kInitFailedLine[] = "audio: Failed to init audio command handler. Err = %d";
constexpr char kLoadFailedLine[] = "audio: Failed to load %s. Error = %d\n";
constexpr char kMissingLine[] =
    "audio: Failed to find required functions in %s. Error = %d\nAudioInitCmdHandler = "
    "%p\nAudioQueueCommand = %p\n";

// The exports, looked up once.
struct Exports {
    void*(__cdecl* allocCaptureBuffer)(uint32_t);
    void*(__cdecl* allocCaptureControl)(void);
    void*(__cdecl* allocPlaybackControl)(void);
    void*(__cdecl* getPlaybackBuffer)(void);
    void(__cdecl* freeCaptureBuffer)(void*);
    void(__cdecl* freeCaptureControl)(void*);
    void(__cdecl* freePlaybackControl)(void*);
    void(__cdecl* sendCommandToGuest)(uint32_t);
};

inline const Exports& Audio() {
    static const Exports exports = [] {
        const tb::Library& lib = tb::Library::Get();
        Exports e{};
        e.allocCaptureBuffer =
            lib.Export<decltype(e.allocCaptureBuffer)>("AudioAllocShmemCaptureBuffer");
        e.allocCaptureControl =
            lib.Export<decltype(e.allocCaptureControl)>("AudioAllocShmemCaptureControlArea");
        e.allocPlaybackControl =
            lib.Export<decltype(e.allocPlaybackControl)>("AudioAllocShmemPlaybackControlArea");
        e.getPlaybackBuffer =
            lib.Export<decltype(e.getPlaybackBuffer)>("AudioGetShmemPlaybackBuffer");
        e.freeCaptureBuffer =
            lib.Export<decltype(e.freeCaptureBuffer)>("AudioFreeShmemCaptureBuffer");
        e.freeCaptureControl =
            lib.Export<decltype(e.freeCaptureControl)>("AudioFreeShmemCaptureControlArea");
        e.freePlaybackControl =
            lib.Export<decltype(e.freePlaybackControl)>("AudioFreeShmemPlaybackControlArea");
        e.sendCommandToGuest =
            lib.Export<decltype(e.sendCommandToGuest)>("AudioSendCommandToGuest");
        return e;
    }();
    return exports;
}

// The double with both entry points, for every test of this process that does not choose
// another variant in a child of its own.
inline void UseFullBackEnd() {
    static const bool added = tb::UseDllDirectory(audio_double::kFull);
    ASSERT_TRUE(added);
}

// The line AudioMMIORead writes for an access.
inline std::string ReadLine(const tb::Device& dev, RTGCPHYS address, const void* pv, unsigned cb) {
    return tb::Format(kReadLine, "AudioMMIORead", static_cast<void*>(dev.ins()),
                      static_cast<void*>(dev.ins()->achInstanceData),
                      static_cast<unsigned long long>(address), pv, static_cast<int>(cb));
}

// For a thread left inside the library, that no later test could run beside: the failure is
// reported and the test program ends at once.
inline void EndTheRun(const char* what) {
    ADD_FAILURE() << what;
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
}

// Destroys the device under a time limit.
inline void DestroyWithin(tb::Device& dev) {
    if (!tb::DestructWithin(dev, kWaitMs)) {
        EndTheRun("the destructor did not return 0 in time");
    }
}

// A send that must return without an acknowledgement (no device, or one that failed): on a
// thread of its own, under the time limit.
inline void SendReturningAtOnce(uint32_t command) {
    const HANDLE returned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::thread sender([command, returned] {
        Audio().sendCommandToGuest(command);
        SetEvent(returned);
    });
    if (WaitForSingleObject(returned, kWaitMs) != WAIT_OBJECT_0) {
        EndTheRun("a sender without a device waited");
    }
    sender.join();
    CloseHandle(returned);
}

// AudioSendCommandToGuest on a thread of its own. If the test ends with the sender still blocked,
// the guest's acknowledgement is given until it returns, so that no test leaves a thread behind.
class Sender {
  public:
    Sender(tb::Device& dev, uint32_t command)
        : dev_(dev), returned_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        thread_ = std::thread([this, command] {
            Audio().sendCommandToGuest(command);
            SetEvent(returned_);
        });
    }
    ~Sender() {
        for (int i = 0; i < 100 && !Returned(0); ++i) {
            dev_.Write32(kRegAck, 0);
            Returned(kStillMs);
        }
        if (!Returned(0)) {
            EndTheRun("a sender did not return after 100 acknowledgements");
        }
        thread_.join();
        CloseHandle(returned_);
    }
    Sender(const Sender&) = delete;
    Sender& operator=(const Sender&) = delete;

    // True once the call has returned; waits up to timeoutMs for it.
    bool Returned(DWORD timeoutMs) const {
        return WaitForSingleObject(returned_, timeoutMs) == WAIT_OBJECT_0;
    }

  private:
    tb::Device& dev_;
    HANDLE returned_;
    std::thread thread_;
};

// The device as the monitor builds it before the guest runs, over the full double whose record
// is cleared; the construction line and any interrupt set calls up to here are cleared too.
class AudioDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        UseFullBackEnd();
        monitor.Register();
        Recorder::Clear();
        tb::LogClear();
        dev = &monitor.ConstructAndPlace("orvaudio");
        ASSERT_EQ(0, dev->constructStatus());
        tb::LogClear();
        dev->ClearIrqHistory();
    }
    void TearDown() override {
        if (dev != nullptr) {
            dev->ObserveIrq(nullptr);
            DestroyWithin(*dev);  // at once when the test destroyed it already
        }
    }

    AudioState& state() const { return *dev->State<AudioState>(); }
    uint8_t* region() const { return dev->Shared(1); }
    uint32_t CommandWord() const {
        return LoadWord(*reinterpret_cast<const uint32_t*>(region() + kHostCommandOffset));
    }

    tb::Monitor monitor;
    tb::Device* dev = nullptr;
};

}  // namespace audio_test
