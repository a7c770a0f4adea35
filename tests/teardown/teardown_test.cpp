// The end of a VM as the monitor goes through it: every device built and busy, with host callers
// inside the library and front ends talking to it; each device destroyed and its memory taken
// away at once; the library unloaded with FreeLibrary; and the process running on for a second
// while the front ends go on. Nothing the library started may fault, hang, or write into a heap
// block it freed (the test programs' checking heap fails the test for that).
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <memory>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "testbench/child_process.h"
#include "tests/audio/audio_fixture.h"
#include "tests/camera/camera_fixture.h"
#include "tests/framebuffer/video_fixture.h"
#include "tests/glpipe/glpipe_fixture.h"
#include "tests/input/input_fixture.h"
#include "tests/sensor/sensor_fixture.h"
#include "tests/teardown/teardown_child.h"

namespace {

constexpr DWORD kChildMs = 60000;    // the whole scenario, front ends included
constexpr DWORD kReturnsMs = 10000;  // a destructor, or a caller that destruction releases
constexpr DWORD kRunOnMs = 1000;     // how long the process goes on once the library is gone

// A failure after which the process cannot be left to unwind (a destructor still running on a
// thread of its own, a caller still inside the library): reported, then the child ends at once.
[[noreturn]] void Abandon(const char* what) {
    ADD_FAILURE() << what;
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 3);
    for (;;) {
    }
}

// Runs `step` on a thread of its own until `stop` is set.
class Loop {
  public:
    template <typename Step>
    explicit Loop(Step step)
        : thread_([this, step] {
              while (!stop_) {
                  step();
              }
          }) {}
    ~Loop() { Stop(); }
    void Stop() {
        stop_ = true;
        if (thread_.joinable()) {
            thread_.join();
        }
    }

  private:
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// The order in which the monitor destroys the devices, by index into kDevices. The last device
// destroyed is the one whose leftovers meet the unloading soonest.
constexpr const char* kDevices[] = {"orvserial", "orvvideo", "orvinput", "orvcamera",
                                    "orvpgaipc", "orvaudio", "orvsensor"};
struct Order {
    const char* name;
    int devices[7];
};
const Order kOrders[] = {
    {"AsBuilt", {0, 1, 2, 3, 4, 5, 6}},
    {"Reversed", {6, 5, 4, 3, 2, 1, 0}},
    {"CameraLast", {0, 1, 2, 4, 5, 6, 3}},
    {"FrameBufferLast", {0, 2, 3, 4, 5, 6, 1}},
};

void PrintTo(const Order& order, std::ostream* out) {
    *out << order.name;
}

class Teardown : public ::testing::TestWithParam<Order> {};

TEST_P(Teardown, UnloadingTheLibraryAfterDestroyingBusyDevicesIsSafe) {
    if (!teardown_test::InScenario(kChildMs)) {
        return;
    }
    audio_test::UseFullBackEnd();
    glpipe_test::UseFullDoubles();
    tb::ScopedVmRegistry registry;
    registry.SetDword(tb::Key::Config, L"Camera", 1);
    registry.SetDword(tb::Key::Config, glpipe_test::kGlMode, 1);
    auto monitor = std::make_unique<tb::Monitor>();
    ASSERT_EQ(0, monitor->Register());
    std::vector<tb::Device*> devices;
    for (const char* name : kDevices) {
        tb::Device& dev = monitor->ConstructAndPlace(name);
        ASSERT_EQ(0, dev.constructStatus()) << name;
        devices.push_back(&dev);
    }
    tb::Device& video = *devices[1];
    tb::Device& input = *devices[2];
    tb::Device& camera = *devices[3];
    tb::Device& gl = *devices[4];
    tb::Device& audio = *devices[5];
    tb::Device& sensor = *devices[6];

    // The guest: console lines, frames posted to the mirror, input and sensor switched on, the
    // camera asked for frame after frame.
    ASSERT_EQ(0, monitor->PortWrite(0x3f8, 'x', 1));
    ASSERT_EQ(0, video.Write32(kVideoRegEnable, 1));
    ASSERT_EQ(0, input.Write32(kInputRegControl, 1));
    ASSERT_EQ(0, sensor.Write32(kSensorRegControl, 1));
    Loop guestFrames([&video] {
        auto& header = *reinterpret_cast<VideoFrameHeader*>(video.Shared(1));
        StoreWord(header.magic, kVideoFrameMagic);
        StoreWord(header.dataOffset, 0x1000);
        StoreWord(header.layout, 64u << kVideoLayoutLinesShift);
        StoreWord(header.pitch, 4096);
        StoreWord(header.ready, 1);
        Sleep(1);
    });
    std::atomic<uint32_t> cameraSlot{0};
    Loop guestCamera([&] {
        camera.Write32(kCameraRegRequest, cameraSlot++ % 4);
        camera.Write32(kCameraRegStatus, 0);
        Sleep(1);
    });

    // The front ends: the mirror read as a front end reads it, a camera front end streaming.
    tb::MirrorClient mirror;
    DWORD error = 0;
    ASSERT_TRUE(mirror.Open(GetCurrentProcessId(), &error)) << error;
    std::atomic<uint32_t> mirrored{0};
    Loop mirrorFrontEnd([&] {
        tb::MirrorFrame frame;
        if (mirror.WaitReady(20) && mirror.Take(&frame)) {
            ++mirrored;
        }
    });
    camera_test::FrontEnd cameraFrontEnd(L"stream frames=1000000 bytes=4096 stop=0");
    ASSERT_TRUE(cameraFrontEnd.started());
    ASSERT_TRUE(tb::WaitUntil(
        [&] {
            camera.Write32(kCameraRegControl, kCameraControlIrqEnable | kCameraControlStreaming);
            return (camera.Read32(kCameraRegControl) & kCameraControlStreaming) != 0;
        },
        kReturnsMs));
    ASSERT_TRUE(tb::WaitUntil([&] { return camera.irqSetCount() >= 4; }, kReturnsMs))
        << "frames reach the camera's slots";
    ASSERT_TRUE(tb::WaitUntil([&] { return mirrored >= 2; }, kReturnsMs))
        << "frames reach the mirror";

    // The host callers: an input sender racing destruction, senders and readers that only
    // destruction releases, and raises of the rendering library's threads waiting for an
    // acknowledge that never comes.
    Loop inputSender([] {
        const char text[] = "touch";
        input_test::Enqueue()(text, 5);
    });
    ASSERT_EQ(0, glpipe_test::Ring(gl, 5, kPgaCmdConnect));
    gl_double::GlDouble glDouble(L"RU-Revizi-Devudu.dll");
    ASSERT_TRUE(glDouble.loaded());
    const uint32_t raises[] = {glDouble.StartRaise(5), glDouble.StartRaise(5)};
    ASSERT_TRUE(gl.WaitIrqLevel(1, kReturnsMs));
    std::vector<std::unique_ptr<audio_test::Sender>> audioSenders;
    for (uint32_t command = 1; command <= 3; ++command) {
        audioSenders.push_back(std::make_unique<audio_test::Sender>(audio, command));
    }
    ASSERT_TRUE(audio.WaitIrqLevel(1, kReturnsMs));
    std::vector<std::unique_ptr<sensor_test::AsyncCall>> sensorCalls;
    for (uint8_t seed = 1; seed <= 3; ++seed) {
        sensorCalls.push_back(std::make_unique<sensor_test::AsyncCall>([seed] {
            const sensor_test::Record message = sensor_test::Pattern(seed);
            return sensor_test::Enqueue()(message.data(), static_cast<uint32_t>(message.size()));
        }));
    }
    for (int i = 0; i < 2; ++i) {
        sensorCalls.push_back(std::make_unique<sensor_test::AsyncCall>([] {
            uint8_t record[64];
            return sensor_test::Dequeue()(record, sizeof(record));
        }));
    }
    ASSERT_TRUE(sensor.WaitIrqLevel(1, kReturnsMs));
    ASSERT_FALSE(audioSenders[0]->Returned(audio_test::kStillMs)) << "the senders are waiting";

    // The VM stops: the guest first, then each device is destroyed and its memory freed by the
    // monitor, then the library is unloaded.
    guestFrames.Stop();
    guestCamera.Stop();
    for (int index : GetParam().devices) {
        tb::Device* dev = devices[index];
        if (!tb::DestructWithin(*dev, kReturnsMs)) {
            Abandon(dev->record()->szName);
        }
        dev->RevokeMemory();
    }
    inputSender.Stop();
    for (const auto& sender : audioSenders) {
        if (!sender->Returned(kReturnsMs)) {
            Abandon("an audio sender was not released by destruction");
        }
    }
    for (const auto& call : sensorCalls) {
        if (!call->Wait(kReturnsMs)) {
            Abandon("a sensor call was not released by destruction");
        }
    }
    for (uint32_t ticket : raises) {
        if (!glDouble.Wait(ticket, kReturnsMs)) {
            Abandon("a raise was not released by destruction");
        }
    }
    HMODULE library = tb::Library::Get().module();
    ASSERT_TRUE(FreeLibrary(library));
    EXPECT_EQ(nullptr, GetModuleHandleW(L"orvdevices.dll")) << "the library is unloaded";

    // The front ends go on for a while without the library.
    Sleep(kRunOnMs);
    mirrorFrontEnd.Stop();
    mirror.Close();
    audioSenders.clear();
    sensorCalls.clear();
}

INSTANTIATE_TEST_SUITE_P(DestructionOrders, Teardown, ::testing::ValuesIn(kOrders),
                         [](const ::testing::TestParamInfo<Order>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
