#include "devices/glpipe/pgaipc_interrupt.h"

#include "core/dev_log.h"
#include "core/guest_word.h"

namespace {

// Made by the first construction, on the monitor's thread, before any connection can exist;
// never deleted or closed.
CRITICAL_SECTION g_irqLock;
HANDLE g_ackEvent;
volatile bool g_irqLockReady;

bool IrqLockReady() {
    return __atomic_load_n(&g_irqLockReady, __ATOMIC_ACQUIRE);
}

// The device the raises reach. A raise reads it under g_irqLock, and destruction takes the lock
// after clearing it, so a raise that found the device is done with it before the device goes.
PgaIpcState* volatile g_pgaIpcState;

PgaIpcState* CurrentDevice() {
    return __atomic_load_n(&g_pgaIpcState, __ATOMIC_ACQUIRE);
}

uint32_t& IrqCid(PgaIpcState& state) {
    return *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(state.region1) + kPgaIrqCidOffset);
}

}  // namespace

bool PgaInterruptAttach(PgaIpcState* state) {
    if (!IrqLockReady()) {
        InitializeCriticalSection(&g_irqLock);
        __atomic_store_n(&g_irqLockReady, true, __ATOMIC_RELEASE);
    }
    state->irqLock = &g_irqLock;
    if (g_ackEvent == nullptr) {
        g_ackEvent = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        if (g_ackEvent == nullptr) {
            return false;
        }
    }
    // An acknowledge left over from an earlier device does not release this device's first raise.
    ResetEvent(g_ackEvent);
    state->ackEvent = g_ackEvent;
    return true;
}

void PgaInterruptPublish(PgaIpcState* state) {
    EnterCriticalSection(&g_irqLock);
    __atomic_store_n(&g_pgaIpcState, state, __ATOMIC_RELEASE);
    LeaveCriticalSection(&g_irqLock);
}

void PgaInterruptAcknowledge(PgaIpcState& state) {
    PciSetIrq(state.header, 0);
    SetEvent(state.ackEvent);
}

void PgaInterruptDetach(PgaIpcState* state) {
    if (!IrqLockReady() || state->ackEvent == nullptr) {
        return;  // construction ended before the device could be reached
    }
    // Only the device being destroyed is taken away; a raise that holds the lock keeps it until
    // the lock is free again. One raise at most waits, and one set of the event releases it: a
    // raise that has seen the device but not yet waited takes the set at once.
    PgaIpcState* expected = state;
    __atomic_compare_exchange_n(&g_pgaIpcState, &expected, nullptr, false, __ATOMIC_ACQ_REL,
                                __ATOMIC_ACQUIRE);
    SetEvent(g_ackEvent);
    EnterCriticalSection(&g_irqLock);
    // Every raise from here on finds no device; the set of the event is not left for the next.
    ResetEvent(g_ackEvent);
    LeaveCriticalSection(&g_irqLock);
}

void __cdecl PgaIpcRaiseInterruptAcked(uint32_t cid) {
    if (cid >= kPgaCidCount || !IrqLockReady()) {
        return;  // no such connection, or no device was ever built
    }
    EnterCriticalSection(&g_irqLock);
    PgaIpcState* state = CurrentDevice();
    if (state != nullptr) {
        StoreWord(IrqCid(*state), cid);
        PciSetIrq(state->header, 1);
        const DWORD result = WaitForSingleObject(state->ackEvent, INFINITE);
        if (result != WAIT_OBJECT_0) {
            DevLog("%s: WaitForSingleOjbect failed for cid %d, waitresult %d error %d",
                   "PgaIpcRaiseInterruptAcked", static_cast<int>(cid), static_cast<int>(result),
                   static_cast<int>(GetLastError()));
        }
    }
    LeaveCriticalSection(&g_irqLock);
}
