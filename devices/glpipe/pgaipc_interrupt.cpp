#include "devices/glpipe/pgaipc_interrupt.h"

#include "core/acked_send.h"
#include "core/call_gate.h"
#include "core/dev_log.h"
#include "core/guest_word.h"

namespace {

// The lock and the acknowledge event, made by the first construction before any connection can
// exist; every device of the process uses the same two (core/call_gate.h).
LockAndEvent g_pgaIrq;

// The device the raises reach: set once construction has completed, cleared by destruction after
// the last raise has left the gate.
PgaIpcState* volatile g_pgaIpcState;

// The library's raises inside the device: open from a completed construction until destruction
// (core/call_gate.h). A raise that finds it closed returns without looking at the device.
CallGate g_pgaRaises;

PgaIpcState* CurrentDevice() {
    return __atomic_load_n(&g_pgaIpcState, __ATOMIC_ACQUIRE);
}

uint32_t& IrqCid(PgaIpcState& state) {
    return *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(state.region1) + kPgaIrqCidOffset);
}

}  // namespace

bool PgaInterruptAttach(PgaIpcState* state) {
    // An acknowledge left over from an earlier device does not release this device's first raise.
    if (!g_pgaIrq.Attach()) {
        return false;
    }
    state->irqLock = g_pgaIrq.lock();
    state->ackEvent = g_pgaIrq.event();
    return true;
}

void PgaInterruptPublish(PgaIpcState* state) {
    __atomic_store_n(&g_pgaIpcState, state, __ATOMIC_RELEASE);
    g_pgaRaises.Open();
}

void PgaInterruptAcknowledge(PgaIpcState& state) {
    PciSetIrq(state.header, 0);
    SetEvent(state.ackEvent);
}

void PgaInterruptDetach(PgaIpcState* state) {
    if (CurrentDevice() != state) {
        return;  // construction ended before the device could be reached
    }
    // New raises return at once from here on. One raise at most waits, and one set of the event
    // releases it: a raise that has seen the gate open but not yet waited takes the set at once,
    // and those queued on the lock behind it find the gate closing and raise nothing.
    g_pgaRaises.Close();
    SetEvent(state->ackEvent);
    g_pgaRaises.WaitUntilEmpty();
    // The set left on the event reaches no later device: the next construction's attach clears
    // it (core/call_gate.h).
    __atomic_store_n(&g_pgaIpcState, nullptr, __ATOMIC_RELEASE);
}

void __cdecl PgaIpcRaiseInterruptAcked(uint32_t cid) {
    if (cid >= kPgaCidCount) {
        return;  // no such connection
    }
    const GatedCall call(g_pgaRaises);
    if (!call.inside()) {
        return;  // no device was built, or it is being destroyed
    }
    PgaIpcState* state = CurrentDevice();
    SendAwaitingAck(
        state->irqLock, g_pgaRaises, state->ackEvent,
        [state, cid] {
            StoreWord(IrqCid(*state), cid);
            PciSetIrq(state->header, 1);
        },
        [cid](DWORD result) {
            DevLog("%s: WaitForSingleOjbect failed for cid %d, waitresult %d error %d",
                   "PgaIpcRaiseInterruptAcked", static_cast<int>(cid), static_cast<int>(result),
                   static_cast<int>(GetLastError()));
        });
}
