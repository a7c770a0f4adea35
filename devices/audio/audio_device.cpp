#include "devices/audio/audio_device.h"

#include <cstdint>
#include <initializer_list>

#include "core/acked_send.h"
#include "core/back_end_library.h"
#include "core/call_gate.h"
#include "core/dev_log.h"
#include "core/device_exports.h"
#include "core/guest_word.h"

namespace {

constexpr char kName[] = "orvaudio";

// The audio back end, looked up where core/back_end_library.h says.
constexpr wchar_t kBackEndFile[] = L"QV-Audio-Native.dll";
constexpr char kBackEndName[] = "QV-Audio-Native.dll";

using AudioInitCmdHandlerFn = int32_t(__cdecl*)(void);
using AudioQueueCommandFn = int32_t(__cdecl*)(void* commandArea);  // result not looked at

// The back end's entry points: null until construction looks them up; never cleared.
AudioInitCmdHandlerFn g_audioInitCmdHandler;
AudioQueueCommandFn g_audioQueueCommand;

// The device as the exports and the guest's command register see it: set once construction has
// succeeded and cleared by destruction, so that no export ever reaches a half-built device or
// one whose instance data the monitor is about to free.
AudioState* g_audioState;

// The exports' calls inside the device: open from a completed construction until destruction,
// which releases the sender that waits and lets every call out before it returns and the monitor
// frees the instance data (core/call_gate.h).
CallGate g_audioCalls;

// The senders' lock and the acknowledge event, made by the first construction and used by every
// later one (core/call_gate.h).
LockAndEvent g_audioAck;

AudioState* CurrentDevice() {
    return __atomic_load_n(&g_audioState, __ATOMIC_SEQ_CST);
}

// One export call inside the gate for its lifetime, with the device it may use: null when the
// gate refused it or destruction has begun.
class DeviceUse {
  public:
    DeviceUse() : call_(g_audioCalls), state_(call_.inside() ? CurrentDevice() : nullptr) {}
    DeviceUse(const DeviceUse&) = delete;
    DeviceUse& operator=(const DeviceUse&) = delete;
    AudioState* state() const { return state_; }

  private:
    const GatedCall call_;
    AudioState* const state_;
};

int LastError() {
    return static_cast<int>(GetLastError());
}

constexpr auto kAudioDesc = PciDesc<AudioState>(kName)
                                .Vendor(0x7E51)
                                .Device(0x100D)
                                .Command(pci_config::kCommandMemoryAndBusMaster)
                                .Pin(pci_config::kPinIntA)
                                .Shared(kAudioSharedSize, &AudioState::shmem)
                                .Window(AudioMapMmio)
                                .SharedMap(AudioMapShmem)
                                .Log(PciConstructLog::kAudio);

// ---------------------------------------------------------------------------------------------
// Registers

void WriteGuestCommand(AudioState& s, uint32_t) {
    // The value is ignored: the command is what the guest left in the command area. Only a
    // device whose back end was found and initialised is handed commands.
    if (CurrentDevice() == &s) {
        g_audioQueueCommand(s.guestCommandArea);
    }
}

void WriteIntrAck(AudioState& s, uint32_t) {
    // The line first: a sender released by the event may raise it again at once.
    PciSetIrq(s.header, 0);
    SetEvent(s.hToGIntrAckEvent);
}

// No register is readable: a 4-byte read anywhere in the window gives 0.
bool ReadAnyOffset(AudioState&, uint64_t, uint32_t* value) {
    *value = 0;
    return true;
}

// Refused writes have lines of their own; a refused read (a size other than 4) has had its line
// already, written by AudioMMIORead for every read.
void LogAudioRefusal(PciRefusal refusal, unsigned cb, uint64_t offset, RTGCPHYS) {
    const int bytes = static_cast<int>(cb);
    const long off = PciLogLow32(offset);
    switch (refusal) {
        case PciRefusal::kWriteSize:
            DevLog("audio: Cannot write %d bytes at IOMEM offset %ld", bytes, off);
            break;
        case PciRefusal::kWriteOffset:
            DevLog("audio: Cannot write IOMEM offset %ld", off);
            break;
        case PciRefusal::kReadSize:
        case PciRefusal::kReadOffset:
            break;
    }
}

const PciRegister<AudioState> kAudioRegisters[] = {
    {kAudioRegGuestCommand, nullptr, WriteGuestCommand},
    {kAudioRegIntrAck, nullptr, WriteIntrAck},
};

const PciWindow<AudioState> kAudioWindow = {kAudioRegisters,
                                            sizeof(kAudioRegisters) / sizeof(kAudioRegisters[0]),
                                            LogAudioRefusal, ReadAnyOffset, nullptr};

// An unnamed auto-reset event, not signalled, with default security.
HANDLE CreateAutoResetEvent() {
    return CreateEventW(nullptr, FALSE, FALSE, nullptr);
}

// Loads the back end and binds its two entry points; logs and answers -1 when it cannot.
int BindBackEnd() {
    const HMODULE backEnd = LoadBackEndLibrary(kBackEndFile);
    if (backEnd == nullptr) {
        DevLog("audio: Failed to load %s. Error = %d\n", kBackEndName, LastError());
        return VERR_GENERAL_FAILURE;
    }
    // Both are looked up and kept, also when the first is missing.
    const auto init = BackEndEntryPoint<AudioInitCmdHandlerFn>(backEnd, "AudioInitCmdHandler");
    const auto queue = BackEndEntryPoint<AudioQueueCommandFn>(backEnd, "AudioQueueCommand");
    const int error = LastError();
    g_audioInitCmdHandler = init;
    g_audioQueueCommand = queue;
    if (init == nullptr || queue == nullptr) {
        DevLog(
            "audio: Failed to find required functions in %s. Error = %d\n"
            "AudioInitCmdHandler = %p\n"
            "AudioQueueCommand = %p\n",
            kBackEndName, error, reinterpret_cast<void*>(init), reinterpret_cast<void*>(queue));
        return VERR_GENERAL_FAILURE;
    }
    return VINF_SUCCESS;
}

}  // namespace

int __cdecl AudioConstruct(PPDMDEVINS pDevIns, int, PCFGMNODE) {
    AudioState* state = PDMINS_2_DATA<AudioState>(pDevIns);
    const int status = PciConstruct<AudioState>(pDevIns, kAudioDesc);
    if (RT_FAILURE(status)) {
        return status;
    }

    uint8_t* region = static_cast<uint8_t*>(state->shmem);
    state->hostCommand = region + kAudioHostCommandOffset;
    state->guestCommandArea = region + kAudioGuestCommandOffset;
    state->captureControl = region + kAudioCaptureControlOffset;
    state->playbackControl = region + kAudioPlaybackControlOffset;
    state->captureBuffer = region + kAudioCaptureBufferOffset;
    state->playbackBuffer = region + kAudioPlaybackBufferOffset;

    if (!g_audioAck.Attach()) {
        DevLog("audio: Cannot create h_to_g IntrAckEvent. Err = %d", LastError());
        return VERR_GENERAL_FAILURE;
    }
    state->hToGIntrAckEvent = g_audioAck.event();
    state->lock = g_audioAck.lock();
    state->gToHWaitEvent = CreateAutoResetEvent();
    if (state->gToHWaitEvent == nullptr) {
        DevLog("audio: Cannot create g_to_h wait event. Err = %d", LastError());
        return VERR_GENERAL_FAILURE;
    }
    state->gToHAckEvent = CreateAutoResetEvent();
    if (state->gToHAckEvent == nullptr) {
        DevLog("audio: Cannot create g_to_h ack event. Err = %d", LastError());
        return VERR_GENERAL_FAILURE;
    }

    if (BindBackEnd() != VINF_SUCCESS) {
        return VERR_GENERAL_FAILURE;
    }
    const int32_t result = g_audioInitCmdHandler();
    if (result != 0) {
        DevLog("audio: Failed to init audio command handler. Err = %d", static_cast<int>(result));
        return VERR_GENERAL_FAILURE;
    }
    DevLog("audio: %s -> successful", "AudioConstruct");
    __atomic_store_n(&g_audioState, state, __ATOMIC_SEQ_CST);
    g_audioCalls.Open();
    return VINF_SUCCESS;
}

int __cdecl AudioDestruct(PPDMDEVINS pDevIns) {
    AudioState* state = PDMINS_2_DATA<AudioState>(pDevIns);
    // A device never built, or whose construction failed, was never reached by a call.
    if (CurrentDevice() == state) {
        // Calls from here on find no device. A sender waiting for an acknowledgement that will
        // not come is released; one that wins the lock after it sees the gate closing and sends
        // nothing.
        g_audioCalls.Close();
        __atomic_store_n(&g_audioState, nullptr, __ATOMIC_SEQ_CST);
        SetEvent(state->hToGIntrAckEvent);
        g_audioCalls.WaitUntilEmpty();
    }
    // The two events nothing waits on are the device's own. The acknowledge event, the lock and
    // the back end stay for the next device, and the line keeps its level.
    for (HANDLE* event : {&state->gToHWaitEvent, &state->gToHAckEvent}) {
        if (*event != nullptr) {
            CloseHandle(*event);
            *event = nullptr;
        }
    }
    return VINF_SUCCESS;
}

int __cdecl AudioMapMmio(PPDMDEVINS pDevIns, PPDMPCIDEV, uint32_t, RTGCPHYS GCPhysAddress,
                         RTGCPHYS cb, PCIADDRESSSPACE) {
    return PciMapWindow<AudioState>(pDevIns, GCPhysAddress, cb, AudioMMIOWrite, AudioMMIORead,
                                    kName);
}

int __cdecl AudioMapShmem(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                          RTGCPHYS GCPhysAddress, RTGCPHYS, PCIADDRESSSPACE) {
    return PciMapShared(pDevIns, pPciDev, iRegion, GCPhysAddress);
}

int __cdecl AudioMMIORead(PPDMDEVINS pDevIns, void* pvUser, RTGCPHYS GCPhysAddr, void* pv,
                          unsigned cb) {
    // Every read is logged, whatever its size and offset.
    DevLog("audio: %s -> %p %p %08llx %p %d", "AudioMMIORead", static_cast<void*>(pDevIns), pvUser,
           static_cast<unsigned long long>(GCPhysAddr), pv, static_cast<int>(cb));
    return PciWindowRead(kAudioWindow, pDevIns, GCPhysAddr, pv, cb);
}

int __cdecl AudioMMIOWrite(PPDMDEVINS pDevIns, void*, RTGCPHYS GCPhysAddr, const void* pv,
                           unsigned cb) {
    return PciWindowWrite(kAudioWindow, pDevIns, GCPhysAddr, pv, cb);
}

// ---------------------------------------------------------------------------------------------
// Exports. Without a device (before construction, after a failed one, after destruction) the
// address exports answer null and the sender returns at once.

extern "C" void* __cdecl AudioAllocShmemCaptureBuffer(uint32_t size) {
    const DeviceUse use;
    if (use.state() == nullptr) {
        return nullptr;
    }
    if (size > kAudioBufferSize) {
        DevLog("audio: Failed to alloc capture buffer of size %d\n", static_cast<int>(size));
        return nullptr;
    }
    return use.state()->captureBuffer;
}

extern "C" void* __cdecl AudioAllocShmemCaptureControlArea(void) {
    const DeviceUse use;
    return use.state() != nullptr ? use.state()->captureControl : nullptr;
}

extern "C" void* __cdecl AudioAllocShmemPlaybackControlArea(void) {
    const DeviceUse use;
    return use.state() != nullptr ? use.state()->playbackControl : nullptr;
}

extern "C" void* __cdecl AudioGetShmemPlaybackBuffer(void) {
    const DeviceUse use;
    return use.state() != nullptr ? use.state()->playbackBuffer : nullptr;
}

// The areas are fixed parts of the shared region: nothing to free.
extern "C" void __cdecl AudioFreeShmemCaptureBuffer(void*) {}
extern "C" void __cdecl AudioFreeShmemCaptureControlArea(void*) {}
extern "C" void __cdecl AudioFreeShmemPlaybackControlArea(void*) {}

extern "C" void __cdecl AudioSendCommandToGuest(uint32_t command) {
    const DeviceUse use;
    AudioState* state = use.state();
    if (state == nullptr) {
        return;
    }
    // The lock is held from the command word to the acknowledgement: one command is outstanding
    // at a time (core/acked_send.h).
    SendAwaitingAck(
        state->lock, g_audioCalls, state->hToGIntrAckEvent,
        [state, command] {
            StoreWord(*static_cast<uint32_t*>(state->hostCommand), command);
            PciSetIrq(state->header, 1);
        },
        [](DWORD wait) {
            DevLog("audio: %s: WaitForSingleOjbect failed. WaitErr = %d. LastErr = %d\n",
                   "AudioSendCommandToGuest", static_cast<int>(wait), LastError());
        });
}
