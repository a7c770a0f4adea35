#include "devices/input/input_device.h"

#include <windows.h>

#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>

#include "core/dev_log.h"
#include "core/device_exports.h"
#include "core/guest_config.h"
#include "core/guest_word.h"

namespace {

constexpr char kName[] = "orvinput";
constexpr int32_t kMaxMessageLength = static_cast<int32_t>(kInputSlotSize);

// The device as the export sees it: null before construction and after destruction.
InputState* volatile g_inputState;

// Serialises the export's callers, and the guest's status write against them. It is made once
// and kept for the life of the process, so that a caller that found the device just before its
// destruction still finds a valid lock; under it the caller looks at the device again.
CRITICAL_SECTION g_inputLock;
bool g_inputLockReady;

// Set once the ring-full line has been logged; the line appears once in the life of the process.
volatile LONG g_inputRingFullLogged;

InputState* CurrentDevice() {
    return __atomic_load_n(&g_inputState, __ATOMIC_ACQUIRE);
}

// Runs once both regions are registered, right after region 2's.
void FillBootParameters(PPDMDEVINS pDevIns, uint32_t registered) {
    if (registered != 2) {
        return;
    }
    InputState* state = PDMINS_2_DATA<InputState>(pDevIns);
    const std::string text = GuestConfig::Instance().GetBootParameters();
    // The region holds at most 4,095 bytes of text and its NUL; a longer text is cut there.
    const size_t length =
        text.size() < kInputBootParamsSize - 1 ? text.size() : kInputBootParamsSize - 1;
    char* region = static_cast<char*>(state->bootParams);
    std::memcpy(region, text.data(), length);
    region[length] = '\0';
}

constexpr auto kInputDesc = PciDesc<InputState>(kName)
                                .Vendor(0x7E51)
                                .Device(0x1000)
                                .Command(pci_config::kCommandMemoryAndBusMaster)
                                .Pin(pci_config::kPinIntA)
                                .Shared(kInputRingSize, &InputState::ring)
                                .Shared(kInputBootParamsSize, &InputState::bootParams)
                                .Window(InputMapMmio)
                                .SharedMap(InputMapShmem)
                                .Log(PciConstructLog::kPlain)
                                .OnSharedRamReady(FillBootParameters);

// ---------------------------------------------------------------------------------------------
// Registers

uint32_t ReadControl(InputState& s) {
    return LoadWord(s.control);
}
void WriteControl(InputState& s, uint32_t value) {
    StoreWord(s.control, value);
    // Every control write empties the ring from the guest's view; the line is left as it is.
    StoreWord(s.consumer, LoadWord(s.producer));
}

uint32_t ReadStatus(InputState& s) {
    return LoadWord(s.status);
}
void WriteStatus(InputState& s, uint32_t value) {
    // Under the export's lock, so that the guest's word and a message's pending bit are never
    // lost to each other and the line always follows the latest status.
    EnterCriticalSection(&g_inputLock);
    StoreWord(s.status, value);
    InputUpdateInterrupt(&s);
    LeaveCriticalSection(&g_inputLock);
}

uint32_t ReadRingDimension(InputState&) {
    return kInputSlotCount;
}
uint32_t ReadProducer(InputState& s) {
    return LoadWord(s.producer);
}
uint32_t ReadConsumer(InputState& s) {
    return LoadWord(s.consumer);
}
void WriteConsumer(InputState& s, uint32_t value) {
    StoreWord(s.consumer, value);
}

uint32_t ReadGlPort(InputState&) {
    return static_cast<uint32_t>(GuestConfig::Instance().GetGlPort());
}
uint32_t ReadSensorPort(InputState&) {
    return static_cast<uint32_t>(GuestConfig::Instance().GetHostSensorPort());
}
uint32_t ReadVmNumber(InputState&) {
    int n = 0;
    if (std::swscanf(GuestConfig::Instance().GetVmName().c_str(), L"Android_%d", &n) != 1) {
        n = 0;
    }
    return static_cast<uint32_t>(n);
}

const PciRegister<InputState> kInputRegisters[] = {
    {kInputRegControl, ReadControl, WriteControl},
    {kInputRegStatus, ReadStatus, WriteStatus},
    {kInputRegSlotCount, ReadRingDimension, nullptr},
    {kInputRegSlotSize, ReadRingDimension, nullptr},
    {kInputRegProducer, ReadProducer, nullptr},
    {kInputRegConsumer, ReadConsumer, WriteConsumer},
    {kInputRegGlPort, ReadGlPort, nullptr},
    {kInputRegSensorPort, ReadSensorPort, nullptr},
    {kInputRegVmNumber, ReadVmNumber, nullptr},
};

const PciWindow<InputState> kInputWindow = {kInputRegisters,
                                            sizeof(kInputRegisters) / sizeof(kInputRegisters[0]),
                                            PciLogRefusal, nullptr, nullptr};

}  // namespace

int __cdecl InputConstruct(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg) {
    DevLog("%s -> %p %d %p", "InputConstruct", pDevIns, iInstance, pCfg);
    // The lock exists before the window can be placed and before the export can see the device.
    if (!g_inputLockReady) {
        InitializeCriticalSection(&g_inputLock);
        g_inputLockReady = true;
    }
    const int status = PciConstruct<InputState>(pDevIns, kInputDesc);
    if (RT_FAILURE(status)) {
        return status;
    }
    __atomic_store_n(&g_inputState, PDMINS_2_DATA<InputState>(pDevIns), __ATOMIC_RELEASE);
    return VINF_SUCCESS;
}

int __cdecl InputDestruct(PPDMDEVINS pDevIns) {
    DevLog("%s -> %p", "InputDestruct", pDevIns);
    if (g_inputLockReady) {
        // Taken so that a message being placed completes first; callers after it see no device.
        EnterCriticalSection(&g_inputLock);
        __atomic_store_n(&g_inputState, nullptr, __ATOMIC_RELEASE);
        LeaveCriticalSection(&g_inputLock);
    }
    return VINF_SUCCESS;
}

int __cdecl InputMapMmio(PPDMDEVINS pDevIns, PPDMPCIDEV, uint32_t, RTGCPHYS GCPhysAddress,
                         RTGCPHYS cb, PCIADDRESSSPACE) {
    return PciMapWindow<InputState>(pDevIns, GCPhysAddress, cb, InputMmioWrite, InputMmioRead,
                                    kName);
}

int __cdecl InputMapShmem(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                          RTGCPHYS GCPhysAddress, RTGCPHYS, PCIADDRESSSPACE) {
    return PciMapShared(pDevIns, pPciDev, iRegion, GCPhysAddress);
}

int __cdecl InputMmioRead(PPDMDEVINS pDevIns, void*, RTGCPHYS GCPhysAddr, void* pv, unsigned cb) {
    return PciWindowRead(kInputWindow, pDevIns, GCPhysAddr, pv, cb);
}

int __cdecl InputMmioWrite(PPDMDEVINS pDevIns, void*, RTGCPHYS GCPhysAddr, const void* pv,
                           unsigned cb) {
    return PciWindowWrite(kInputWindow, pDevIns, GCPhysAddr, pv, cb);
}

extern "C" bool __cdecl InputEnqueueMessage(const void* message, int32_t length) {
    static const char kNotStarted[] = "Input Device not yet started or already stopped.\n";
    if (CurrentDevice() == nullptr) {
        DevLog(kNotStarted);
        return false;
    }
    // Decided under the lock, logged after it.
    enum class Outcome { kQueued, kNoDevice, kBadLength, kNegativeFree, kFull } outcome;
    uint32_t producer = 0;
    uint32_t consumer = 0;

    EnterCriticalSection(&g_inputLock);
    InputState* state = CurrentDevice();
    if (state == nullptr) {
        outcome = Outcome::kNoDevice;
    } else if (length < 0 || length > kMaxMessageLength || (message == nullptr && length != 0)) {
        outcome = Outcome::kBadLength;
    } else {
        consumer = LoadWord(state->consumer);
        producer = LoadWord(state->producer);
        const int32_t freeSlots = static_cast<int32_t>(consumer - producer + kInputSlotCount);
        if (freeSlots < 0) {
            outcome = Outcome::kNegativeFree;
        } else if (freeSlots == 0) {
            outcome = Outcome::kFull;
        } else {
            // Slot bytes, pending bit, producer, line: a guest that sees the new producer finds
            // the message whole.
            uint8_t* slot =
                static_cast<uint8_t*>(state->ring) + (producer % kInputSlotCount) * kInputSlotSize;
            if (length != 0) {
                std::memcpy(slot, message, static_cast<size_t>(length));
            }
            // Every writer of the status word holds the lock, so a plain load and store set the
            // bit; the store is left out when the bit is already set, so that a guest polling
            // the device does not see its cache line taken away for a word that did not change.
            const uint32_t status = LoadWord(state->status);
            if ((status & kInputStatusPending) == 0) {
                StoreWord(state->status, status | kInputStatusPending);
            }
            StoreWord(state->producer, producer + 1);
            InputUpdateInterrupt(state);
            outcome = Outcome::kQueued;
        }
    }
    LeaveCriticalSection(&g_inputLock);

    switch (outcome) {
        case Outcome::kQueued:
            return true;
        case Outcome::kNoDevice:
            DevLog(kNotStarted);
            return false;
        case Outcome::kBadLength:
            DevLog("Cannot enqueue input message of length %d", static_cast<int>(length));
            return false;
        case Outcome::kNegativeFree:
            DevLog(
                "Cannot enqueue input message: free slot count is negative. prod = %d cons = "
                "%d\n",
                static_cast<int>(producer), static_cast<int>(consumer));
            return true;
        case Outcome::kFull:
            // Looked at before the exchange, so that a ring that stays full costs no locked
            // operation per call once the line is out.
            if (g_inputRingFullLogged == 0 &&
                InterlockedCompareExchange(&g_inputRingFullLogged, 1, 0) == 0) {
                DevLog("Cannot enqueue input message: ring buffer is full. buf = %p len = %d",
                       message, static_cast<int>(length));
            }
            return true;
    }
    return true;
}
