// The audio device under a hostile guest and hostile host callers: guest commands and
// acknowledgements at any time with any command area, while host threads send commands to the
// guest and ask for the shared areas with any size, and hand the free exports anything.
#include <atomic>
#include <cstring>
#include <thread>

#include "devices/audio/audio_device.h"
#include "testbench/audio/audio_double.h"
#include "testbench/dll_directory.h"
#include "testbench/fuzz/fuzz.h"

namespace fuzz {

namespace {

using audio_double::Recorder;

template <typename F>
F Export(const char* name) {
    return tb::Library::Get().Export<F>(name);
}

void SendCommandToGuest(uint32_t command) {
    static const auto send = Export<void(__cdecl*)(uint32_t)>("AudioSendCommandToGuest");
    send(command);
}

void* CaptureBuffer(uint32_t size) {
    static const auto alloc = Export<void*(__cdecl*)(uint32_t)>("AudioAllocShmemCaptureBuffer");
    return alloc(size);
}

void GuestCommand(Run& run) {
    Rng& rng = run.rng();
    for (unsigned i = rng.Below(4); i > 0; --i) {
        run.Poke32(1, kAudioGuestCommandOffset + 4 * rng.Below(kAudioAreaSize / 4), rng.Value32());
    }
    run.Write32(kAudioRegGuestCommand, rng.Value32());
}

void GuestAcknowledge(Run& run) {
    run.Write32(kAudioRegIntrAck, run.rng().Value32());
}

// The double keeps a copy of the command area for every command; it forgets them now and then,
// so that a long run holds few.
void BackEndForgets(Run& run) {
    run.Note("back end forgets its record");
    Recorder::Clear();
}

void SendCommand(HostRun& host) {
    const uint32_t command = host.rng().Value32();
    host.Note("AudioSendCommandToGuest (command)", command);
    host.Blocking([&] {
        SendCommandToGuest(command);
        return 0;
    });
}

// Writes part of an area as the host's audio side does, inside the size it was handed.
void Scribble(HostRun& host, void* area, size_t size) {
    if (area == nullptr || size == 0) {
        return;
    }
    Rng& rng = host.rng();
    const size_t offset = rng.Below(static_cast<uint32_t>(size));
    size_t length = 1 + rng.Below(256);
    if (length > size - offset) {
        length = size - offset;
    }
    std::memset(static_cast<uint8_t*>(area) + offset, static_cast<int>(rng.Next32() & 0xFF),
                length);
}

void UseAreas(HostRun& host) {
    Rng& rng = host.rng();
    switch (rng.Below(6)) {
        case 0: {
            const uint32_t size = rng.OneIn(2) ? rng.Below(kAudioBufferSize + 1) : rng.Value32();
            host.Note("AudioAllocShmemCaptureBuffer (size)", size);
            Scribble(host, CaptureBuffer(size), size <= kAudioBufferSize ? size : 0);
            break;
        }
        case 1:
            host.Note("AudioAllocShmemCaptureControlArea");
            Scribble(host, Export<void*(__cdecl*)()>("AudioAllocShmemCaptureControlArea")(),
                     kAudioAreaSize);
            break;
        case 2:
            host.Note("AudioAllocShmemPlaybackControlArea");
            Scribble(host, Export<void*(__cdecl*)()>("AudioAllocShmemPlaybackControlArea")(),
                     kAudioAreaSize);
            break;
        case 3:
            host.Note("AudioGetShmemPlaybackBuffer");
            Scribble(host, Export<void*(__cdecl*)()>("AudioGetShmemPlaybackBuffer")(),
                     kAudioBufferSize);
            break;
        default: {
            // The free exports take whatever they are given and must do nothing with it.
            void* junk = reinterpret_cast<void*>(static_cast<uintptr_t>(rng.Next32()));
            host.Note("AudioFreeShmem... (pointer)", reinterpret_cast<uintptr_t>(junk));
            Export<void(__cdecl*)(void*)>("AudioFreeShmemCaptureBuffer")(junk);
            Export<void(__cdecl*)(void*)>("AudioFreeShmemCaptureControlArea")(junk);
            Export<void(__cdecl*)(void*)>("AudioFreeShmemPlaybackControlArea")(junk);
            break;
        }
    }
}

void Acknowledge(Run& run) {
    run.Write32(kAudioRegIntrAck, 0);
}

void Prepare(Run&) {
    tb::UseDllDirectory(audio_double::kFull);
}

void Sanity(Run& run) {
    uint8_t* region = run.Shared(1);
    uint32_t value = 0xA5A5A5A5u;
    run.ExpectEq(0, run.Read32(0x30, &value), "a read anywhere");
    run.ExpectEq(0, value, "reads give 0");

    Recorder::Clear();
    run.ExpectEq(0, run.Write32(kAudioRegGuestCommand, 0), "guest command write");
    const std::vector<audio_double::QueueCall> calls = Recorder::Calls();
    run.ExpectEq(1, calls.size(), "one command reaches the back end");
    run.Expect(!calls.empty() && calls[0].area == region + kAudioGuestCommandOffset,
               "the back end gets the command area");

    run.Expect(CaptureBuffer(kAudioBufferSize) == region + kAudioCaptureBufferOffset,
               "the capture buffer");
    run.Expect(CaptureBuffer(kAudioBufferSize + 1) == nullptr, "a capture buffer too large");
    run.Expect(Export<void*(__cdecl*)()>("AudioAllocShmemCaptureControlArea")() ==
                   region + kAudioCaptureControlOffset,
               "the capture control area");
    run.Expect(Export<void*(__cdecl*)()>("AudioGetShmemPlaybackBuffer")() ==
                   region + kAudioPlaybackBufferOffset,
               "the playback buffer");

    // A command reaches the guest with the line and its sender returns once acknowledged.
    run.Write32(kAudioRegIntrAck, 0);
    run.ExpectEq(0, static_cast<uint64_t>(run.device().irqLevel()), "line after acknowledge");
    constexpr uint32_t kCommand = 0x5A5A0001;
    std::atomic<bool> returned{false};
    std::thread sender([&] {
        SendCommandToGuest(kCommand);
        returned = true;
    });
    bool raised = false;
    for (int i = 0; i < 2000 && !raised; ++i) {
        raised = run.device().irqLevel() == 1;
        if (!raised) {
            Sleep(1);
        }
    }
    run.Expect(raised, "a command raises the line");
    uint32_t word = 0;
    std::memcpy(&word, region + kAudioHostCommandOffset, 4);
    run.ExpectEq(kCommand, word, "the command word");
    for (int i = 0; i < 2000 && !returned.load(); ++i) {
        run.Write32(kAudioRegIntrAck, 0);
        Sleep(1);
    }
    if (!returned.load()) {
        run.Fail("an acknowledged sender does not return");
        sender.detach();  // the run fails; destruction releases it
        return;
    }
    sender.join();
    // A sender released by an acknowledge left over from the storm leaves the line high until
    // the next one.
    run.Write32(kAudioRegIntrAck, 0);
    run.ExpectEq(0, static_cast<uint64_t>(run.device().irqLevel()),
                 "line after the last acknowledge");
}

Target MakeAudioTarget() {
    Target target;
    target.name = "audio";
    target.record = "orvaudio";
    target.actions = PciActions();
    target.actions.push_back({"guest command", 10, GuestCommand});
    target.actions.push_back({"guest acknowledges", 10, GuestAcknowledge});
    target.actions.push_back({"back end forgets", 1, BackEndForgets, false});
    target.hosts = {{"AudioSendCommandToGuest", 2, SendCommand}, {"Audio areas", 1, UseAreas}};
    // The destructor releases a blocked sender; later calls find no device.
    target.hostsAcrossDestruct = true;
    target.hostsAcrossConstruct = true;
    target.prepare = Prepare;
    target.acknowledge = Acknowledge;
    target.logFormats = {
        "audio: AudioConstruct -> successful",
        "audio: AudioMMIORead -> %p %p %08llx %p %d",
        "audio: Cannot write %d bytes at IOMEM offset %ld",
        "audio: Cannot write IOMEM offset %ld",
        "audio: Failed to alloc capture buffer of size %d\n",
        "audio: AudioSendCommandToGuest: WaitForSingleOjbect failed. WaitErr = %d. LastErr = %d\n",
        "audio: Cannot create h_to_g IntrAckEvent. Err = %d",
        "audio: Cannot create g_to_h wait event. Err = %d",
        "audio: Cannot create g_to_h ack event. Err = %d",
        "audio: Failed to load %s. Error = %d\n",
        "audio: Failed to init audio command handler. Err = %d",
        "audio: Cannot register PCI device: %d",
        "audio: Cannot register PCI shared memory: %d",
        "audio: Cannot register PCI MMIO region: %d",
        "audio: Cannot register PCI shared memory region: %d",
    };
    target.sanity = Sanity;
    return target;
}

}  // namespace

FUZZ_TARGET(MakeAudioTarget);

}  // namespace fuzz
