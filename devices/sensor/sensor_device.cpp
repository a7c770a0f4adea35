#include "devices/sensor/sensor_device.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "core/acked_send.h"
#include "core/call_gate.h"
#include "core/dev_log.h"
#include "core/device_exports.h"
#include "core/guest_word.h"

namespace {

constexpr char kName[] = "orvsensor";
constexpr char kEnqueueName[] = "SensorEnqueueMessage";
constexpr char kDequeueName[] = "SensorDequeueMessage";
constexpr char kQueueName[] = "SensorQueueGuestMessage";

// The device as the exports see it: set when construction begins, cleared once the destructor has
// let every call out.
SensorState* volatile g_sensorState;

// The exports' calls inside the device: closed until construction has completed and again from
// destruction on (core/call_gate.h).
CallGate g_sensorCalls;

// The senders' lock with the consumed event, and the queue's lock with the record event: made by
// the first construction and used by every later one (core/call_gate.h).
LockAndEvent g_sensorSend;
LockAndEvent g_sensorRecords;

// The device an export may work on: constructed to the end and enabled by control bit 0.
SensorState* EnabledDevice() {
    SensorState* state = __atomic_load_n(&g_sensorState, __ATOMIC_ACQUIRE);
    if (state == nullptr || LoadWord(state->built) == 0 ||
        (LoadWord(state->control) & kSensorControlEnabled) == 0) {
        return nullptr;
    }
    return state;
}

uint32_t& LengthWord(uint8_t* half) {
    return *reinterpret_cast<uint32_t*>(half);
}

constexpr auto kSensorDesc = PciDesc<SensorState>(kName)
                                 .Vendor(0x7E51)
                                 .Device(0x100F)
                                 .Command(pci_config::kCommandMemoryAndBusMaster)
                                 .Pin(pci_config::kPinIntA)
                                 .Shared(kSensorPageSize, &SensorState::shmem)
                                 .Window(SensorMapMmio)
                                 .SharedMap(SensorMapShmem)
                                 .Log(PciConstructLog::kPlain);

// ---------------------------------------------------------------------------------------------
// Registers

uint32_t ReadControl(SensorState& s) {
    return LoadWord(s.control);
}
void WriteControl(SensorState& s, uint32_t value) {
    StoreWord(s.control, value);
}

uint32_t ReadStatus(SensorState& s) {
    return LoadWord(s.status);
}
void WriteStatus(SensorState& s, uint32_t value) {
    StoreWord(s.status, value);
}

void WriteAcknowledge(SensorState& s, uint32_t) {
    SensorUpdateInterrupt(&s, 0);
}
void WriteRecordReady(SensorState& s, uint32_t) {
    SensorQueueGuestMessage(&s);
}

void WriteConsumed(SensorState& s, uint32_t) {
    // Absent only on a device whose construction stopped before making it.
    if (s.readWaitEvent != nullptr) {
        SetEvent(s.readWaitEvent);
    }
}

const PciRegister<SensorState> kSensorRegisters[] = {
    {kSensorRegControl, ReadControl, WriteControl},
    {kSensorRegStatus, ReadStatus, WriteStatus},
    {kSensorRegAcknowledge, nullptr, WriteAcknowledge},
    {kSensorRegRecordReady, nullptr, WriteRecordReady},
    {kSensorRegConsumed, nullptr, WriteConsumed},
};

const PciWindow<SensorState> kSensorWindow = {
    kSensorRegisters, sizeof(kSensorRegisters) / sizeof(kSensorRegisters[0]), PciLogRefusal,
    nullptr, nullptr};

// ---------------------------------------------------------------------------------------------
// The exports' work, inside the gate on an enabled device

// The guest's consumed write ends the wait, or the destructor's release (core/acked_send.h);
// a message the guest did not consume, or that was never written, counts as not sent.
uint32_t SendToGuest(SensorState* state, const void* message, uint32_t length) {
    const AckedSend sent = SendAwaitingAck(
        state->sendLock, g_sensorCalls, state->readWaitEvent,
        [state, message, length] {
            StoreWord(LengthWord(state->hostToGuest), length);
            std::memcpy(state->hostToGuest + kSensorHalfDataOffset, message, length);
            SensorUpdateInterrupt(state, 1);
        },
        [](DWORD) {});
    return sent == AckedSend::kAcknowledged ? length : 0;
}

// The oldest record, or null when the device is being destroyed.
SensorRecord* TakeRecord(SensorState* state) {
    SensorRecord* record = nullptr;
    EnterCriticalSection(state->queueLock);
    while (!g_sensorCalls.Closing()) {
        if (!state->queue->empty()) {
            record = state->queue->front();
            state->queue->pop_front();
            if (!state->queue->empty()) {
                // Records left: a reader already gone to wait takes the next one. Clearing the
                // event here would leave a reader caught between its empty test and its wait
                // asleep beside a queued record.
                if (state->readersWaiting != 0) {
                    SetEvent(state->writeWaitEvent);
                    state->wakePending = 1;
                }
            } else if (state->wakePending != 0) {
                // The queue is empty: a signal left behind by the records taken is cleared, and
                // the next call waits.
                ResetEvent(state->writeWaitEvent);
                state->wakePending = 0;
            }
            break;
        }
        ++state->readersWaiting;
        LeaveCriticalSection(state->queueLock);
        WaitForSingleObject(state->writeWaitEvent, INFINITE);
        EnterCriticalSection(state->queueLock);
        --state->readersWaiting;
        // This wait took the signal. One set again meanwhile with no other reader waiting is
        // missed here and costs a later reader one more turn of this loop, nothing else.
        state->wakePending = 0;
    }
    LeaveCriticalSection(state->queueLock);
    if (record == nullptr) {
        // Released by the destructor: hands the wake on to the next reader still waiting.
        SetEvent(state->writeWaitEvent);
    }
    return record;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Interrupt and guest records

void SensorUpdateInterrupt(SensorState* state, uint32_t level) {
    if ((LoadWord(state->control) & kSensorControlEnabled) == 0) {
        DevLog("%s -> Device not enabled yet", "SensorUpdateInterrupt");
        return;
    }
    // A read and a write of the word: a guest status write between the two is overwritten.
    const uint32_t status = LoadWord(state->status);
    StoreWord(state->status,
              level != 0 ? status | kSensorStatusSignalled : status & ~kSensorStatusSignalled);
    PciSetIrq(state->header, level != 0 ? 1 : 0);
}

void SensorQueueGuestMessage(SensorState* state) {
    if (LoadWord(state->built) == 0) {
        return;  // construction stopped before the queue and its lock were made
    }
    // The length word is read once; the record never takes more than its 36 bytes.
    const uint32_t length = LoadWord(LengthWord(state->guestToHost));
    const size_t copied = length < kSensorRecordSize ? length : kSensorRecordSize;
    // Zero-filled, so that a short record hands the reader no stale heap bytes.
    SensorRecord* record = static_cast<SensorRecord*>(std::calloc(1, sizeof(SensorRecord)));
    if (record == nullptr) {
        return;  // out of memory: this record is dropped
    }
    std::memcpy(record->bytes, state->guestToHost + kSensorHalfDataOffset, copied);

    // The lines are logged under the lock: with two vCPUs writing the register, the log then
    // tells the drops and the room again in the order they happened.
    bool queued = false;
    EnterCriticalSection(state->queueLock);
    SensorQueue* queue = state->queue;  // null once the device is destroyed: nothing is queued
    if (queue != nullptr && queue->size() >= kSensorMaxQueuedRecords) {
        if (state->dropped++ == 0) {
            DevLog("%s -> Record queue is full (%u records): dropping guest records", kQueueName,
                   kSensorMaxQueuedRecords);
        }
    } else if (queue != nullptr) {
        try {
            queue->push_back(record);
            queued = true;
        } catch (const std::bad_alloc&) {
            // no room to grow the queue: this record is dropped
        }
    }
    if (queued) {
        SetEvent(state->writeWaitEvent);
        state->wakePending = 1;
        if (state->dropped != 0) {
            DevLog("%s -> Record queue has room again; guest records dropped: %u", kQueueName,
                   state->dropped);
            state->dropped = 0;
        }
    }
    LeaveCriticalSection(state->queueLock);
    if (!queued) {
        std::free(record);
    }
}

// ---------------------------------------------------------------------------------------------
// Construction and destruction

int __cdecl SensorConstruct(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg) {
    DevLog("%s -> %p %d %p", "SensorConstruct", pDevIns, iInstance, pCfg);
    SensorState* state = PDMINS_2_DATA<SensorState>(pDevIns);
    __atomic_store_n(&g_sensorState, state, __ATOMIC_RELEASE);

    const int status = PciConstruct<SensorState>(pDevIns, kSensorDesc);
    if (RT_FAILURE(status)) {
        return status;
    }
    uint8_t* page = static_cast<uint8_t*>(state->shmem);
    state->hostToGuest = page + kSensorHostToGuestOffset;
    state->guestToHost = page + kSensorGuestToHostOffset;

    if (!g_sensorSend.Attach()) {
        DevLog("Cannot create read wait event. Err = %d", static_cast<int>(GetLastError()));
        return VERR_GENERAL_FAILURE;
    }
    state->readWaitEvent = g_sensorSend.event();
    state->sendLock = g_sensorSend.lock();
    if (!g_sensorRecords.Attach()) {
        DevLog("Cannot create write wait event. Err = %d", static_cast<int>(GetLastError()));
        return VERR_GENERAL_FAILURE;
    }
    state->writeWaitEvent = g_sensorRecords.event();
    // The queue's own first blocks are allocated by its constructor, which throws when they
    // cannot be had; nothing may be thrown back into the monitor.
    try {
        state->queue = new SensorQueue;
    } catch (const std::bad_alloc&) {
        state->queue = nullptr;
    }
    if (state->queue == nullptr) {
        DevLog("%s -> Cannot create record queue", "SensorConstruct");
        return VERR_GENERAL_FAILURE;
    }
    state->queueLock = g_sensorRecords.lock();

    StoreWord(state->built, 1);
    OrWord(state->control, kSensorControlEnabled);
    g_sensorCalls.Open();
    DevLog("%s -> returning success", "SensorConstruct");
    return VINF_SUCCESS;
}

int __cdecl SensorDestruct(PPDMDEVINS pDevIns) {
    DevLog("%s -> %p", "SensorDestruct", pDevIns);
    SensorState* state = PDMINS_2_DATA<SensorState>(pDevIns);
    StoreWord(state->control, LoadWord(state->control) & ~kSensorControlEnabled);
    if (LoadWord(state->built) == 0) {
        return VINF_SUCCESS;  // never opened to the exports
    }
    // New calls refuse from here on; the calls inside are released and waited for. The queue
    // lock orders the release against a reader's reset of the event: a reader under the lock
    // either resets before this set or finds the gate closed, takes nothing and resets nothing.
    g_sensorCalls.Close();
    EnterCriticalSection(state->queueLock);
    SetEvent(state->writeWaitEvent);
    LeaveCriticalSection(state->queueLock);
    SetEvent(state->readWaitEvent);
    g_sensorCalls.WaitUntilEmpty();

    // No export is inside any more: the queue goes with the records still in it. A guest's
    // ready write from here on finds no queue and queues nothing; the events and the locks stay,
    // since the guest's register writes still reach them while the instance data exists.
    EnterCriticalSection(state->queueLock);
    SensorQueue* queue = state->queue;
    state->queue = nullptr;
    if (state->dropped != 0) {
        DevLog("%s -> Guest records dropped since the last one queued: %u", "SensorDestruct",
               state->dropped);
        state->dropped = 0;
    }
    LeaveCriticalSection(state->queueLock);
    for (SensorRecord* record : *queue) {
        std::free(record);
    }
    delete queue;

    SensorState* expected = state;
    __atomic_compare_exchange_n(&g_sensorState, &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    return VINF_SUCCESS;
}

// ---------------------------------------------------------------------------------------------
// Monitor callbacks

int __cdecl SensorMapMmio(PPDMDEVINS pDevIns, PPDMPCIDEV, uint32_t, RTGCPHYS GCPhysAddress,
                          RTGCPHYS cb, PCIADDRESSSPACE) {
    return PciMapWindow<SensorState>(pDevIns, GCPhysAddress, cb, SensorMmioWrite, SensorMmioRead,
                                     kName);
}

int __cdecl SensorMapShmem(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                           RTGCPHYS GCPhysAddress, RTGCPHYS, PCIADDRESSSPACE) {
    return PciMapShared(pDevIns, pPciDev, iRegion, GCPhysAddress);
}

int __cdecl SensorMmioRead(PPDMDEVINS pDevIns, void*, RTGCPHYS GCPhysAddr, void* pv, unsigned cb) {
    return PciWindowRead(kSensorWindow, pDevIns, GCPhysAddr, pv, cb);
}

int __cdecl SensorMmioWrite(PPDMDEVINS pDevIns, void*, RTGCPHYS GCPhysAddr, const void* pv,
                            unsigned cb) {
    return PciWindowWrite(kSensorWindow, pDevIns, GCPhysAddr, pv, cb);
}

// ---------------------------------------------------------------------------------------------
// Exports

extern "C" uint32_t __cdecl SensorEnqueueMessage(const void* message, uint32_t length) {
    if (!g_sensorCalls.Enter()) {
        DevLog("%s -> Device not enabled", kEnqueueName);
        return 0;
    }
    uint32_t result = 0;
    bool refused = false;
    SensorState* state = EnabledDevice();
    if (state == nullptr) {
        refused = true;
    } else if (length == 0 || length > kSensorMaxMessageLength || message == nullptr) {
        DevLog("%s -> Cannot enqueue message of len %d. max allowed len %d", kEnqueueName,
               static_cast<int>(length), static_cast<int>(kSensorMaxMessageLength));
    } else {
        result = SendToGuest(state, message, length);
        refused = result == 0;
    }
    g_sensorCalls.Leave();
    if (refused) {
        DevLog("%s -> Device not enabled", kEnqueueName);
    }
    return result;
}

extern "C" uint32_t __cdecl SensorDequeueMessage(void* buffer, uint32_t capacity) {
    if (!g_sensorCalls.Enter()) {
        DevLog("%s -> Device not enabled", kDequeueName);
        return 0;
    }
    SensorRecord* record = nullptr;
    bool refused = false;
    SensorState* state = EnabledDevice();
    if (state == nullptr) {
        refused = true;
    } else if (capacity < kSensorRecordSize || buffer == nullptr) {
        DevLog("%s -> Buffer too short. len %d", kDequeueName, static_cast<int>(capacity));
    } else {
        record = TakeRecord(state);
        refused = record == nullptr;
    }
    g_sensorCalls.Leave();
    if (refused) {
        DevLog("%s -> Device not enabled", kDequeueName);
    }
    if (record == nullptr) {
        return 0;
    }
    std::memcpy(buffer, record->bytes, kSensorRecordSize);
    std::free(record);
    return kSensorRecordSize;
}
