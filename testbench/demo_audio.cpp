// A guest audio driver in a few lines, with the back end's double behind the device. The guest
// writes a command into the command area and rings register 0x00: the back end receives the
// area. The host side takes the data areas through the exports and sends two commands to the
// guest: the guest takes each on the raised line, reads the command word and acknowledges it
// through register 0x08, which releases the sender.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "core/guest_word.h"
#include "devices/audio/audio_device.h"
#include "testbench/audio/audio_double.h"
#include "testbench/demo_scenarios.h"
#include "testbench/dll_directory.h"

namespace demo {

namespace {

using AddressFn = void*(__cdecl*)(void);
using CaptureFn = void*(__cdecl*)(uint32_t);
using SendFn = void(__cdecl*)(uint32_t);

constexpr DWORD kWaitMs = 5000;  // how long either side waits for the other

// The monitor's main constructs the devices in registration order, and the audio device loads
// its back end while it is constructed: the double's folder is chosen as the demo starts.
const bool g_backEndChosen = tb::UseDllDirectory(audio_double::kFull);

long RegionOffset(const tb::Device& device, const void* address) {
    return static_cast<long>(static_cast<const uint8_t*>(address) - device.Shared(1));
}

// The guest's side of one host command: waits for the line, reads the word, acknowledges.
void GuestTakesOneCommand(tb::Device& device, uint32_t expected) {
    if (!device.WaitIrqLevel(1, kWaitMs)) {
        std::printf("   guest: no interrupt; acknowledging all the same\n");
        device.Write32(kAudioRegIntrAck, 0);  // so that a sender cannot hold the demo
        return;
    }
    const uint32_t command = LoadWord(*reinterpret_cast<const uint32_t*>(device.Shared(1)));
    std::printf("   guest: interrupt, command word 0x%08x; acknowledging\n",
                static_cast<unsigned>(command));
    std::fflush(stdout);
    if (device.Write32(kAudioRegIntrAck, 0) == 0 && command == expected) {
        ++Seen().audioToGuest;
    }
}

}  // namespace

void Audio(tb::Monitor&, tb::Device& device) {
    const tb::Library& lib = tb::Library::Get();
    if (!g_backEndChosen) {
        std::printf("== audio: the back end's folder could not be chosen\n");
    }

    std::printf("== guest audio driver: a command to the back end\n");
    const char kOpen[] = "open playback 48000 Hz 2 ch s16";
    uint8_t* area = device.Shared(1) + kAudioGuestCommandOffset;
    std::memcpy(area, kOpen, sizeof(kOpen));
    std::printf("   guest: command area <- \"%s\", write 0x00\n", kOpen);
    std::fflush(stdout);
    device.Write32(kAudioRegGuestCommand, 1);
    Seen().audioToBackEnd = static_cast<unsigned>(audio_double::Recorder::Calls().size());
    for (const audio_double::QueueCall& call : audio_double::Recorder::Calls()) {
        std::printf("   back end: AudioQueueCommand(region + 0x%lx): \"%.*s\"\n",
                    RegionOffset(device, call.area),
                    static_cast<int>(strnlen(reinterpret_cast<const char*>(call.bytes.data()),
                                             call.bytes.size())),
                    reinterpret_cast<const char*>(call.bytes.data()));
    }

    std::printf("== host audio side: the data areas\n");
    const struct {
        const char* name;
        void* address;
    } kAreas[] = {
        {"AudioAllocShmemCaptureBuffer(0x20000)",
         lib.Export<CaptureFn>("AudioAllocShmemCaptureBuffer")(0x20000)},
        {"AudioAllocShmemCaptureControlArea",
         lib.Export<AddressFn>("AudioAllocShmemCaptureControlArea")()},
        {"AudioAllocShmemPlaybackControlArea",
         lib.Export<AddressFn>("AudioAllocShmemPlaybackControlArea")()},
        {"AudioGetShmemPlaybackBuffer", lib.Export<AddressFn>("AudioGetShmemPlaybackBuffer")()},
    };
    for (const auto& entry : kAreas) {
        std::printf("   host: %-38s region + 0x%05lx\n", entry.name,
                    RegionOffset(device, entry.address));
    }
    std::fflush(stdout);

    std::printf("== host audio side: two commands to the guest\n");
    const SendFn send = lib.Export<SendFn>("AudioSendCommandToGuest");
    const uint32_t kCommands[] = {0x00000001, 0x00000102};
    for (uint32_t command : kCommands) {
        ++Seen().audioToGuestSent;
        std::thread guest(GuestTakesOneCommand, std::ref(device), command);
        std::printf("   host: AudioSendCommandToGuest(0x%08x)\n", static_cast<unsigned>(command));
        std::fflush(stdout);
        send(command);
        guest.join();
        std::printf("   host: returned after the acknowledgement; line %d\n", device.irqLevel());
        std::fflush(stdout);
    }

    std::printf("== guest reads a register (every read is logged and gives 0)\n");
    std::fflush(stdout);
    const uint32_t value = device.Read32(kAudioRegGuestCommand);
    std::fflush(stderr);
    std::printf("   guest: 0x00 -> 0x%08x\n", static_cast<unsigned>(value));
    std::fflush(stdout);
}

}  // namespace demo
