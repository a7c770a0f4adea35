// A host-to-guest send that waits for the guest's acknowledgement, one at a time: the audio
// device's command, the sensor device's message and the GL pipe's interrupt for a cid all work
// this way. The sender holds the device's lock from publishing to the end of the wait, so that
// later senders queue on the lock; the guest's acknowledge sets the auto-reset event.
//
// The calls come from outside the monitor through a call gate (core/call_gate.h). Destruction
// closes the gate and sets the event once: the sender that waits, or the one about to wait, takes
// that set, and every sender queued behind it finds the gate closing and publishes nothing.
#pragma once

#include <windows.h>

#include "core/call_gate.h"

enum class AckedSend {
    kRefused,       // the gate was closing once the lock was taken: nothing published
    kAcknowledged,  // published, and the wait ended with the gate still open
    kReleased,      // published, and the wait ended with the gate closing
};

// Under the lock: publish() when the gate is not closing, then waits on the event without a time
// limit; waitFailed(wait result) when that wait does not end with the event set, still under the
// lock and with the system's last error as the wait left it.
template <typename Publish, typename WaitFailed>
AckedSend SendAwaitingAck(CRITICAL_SECTION* lock, const CallGate& gate, HANDLE ackEvent,
                          Publish publish, WaitFailed waitFailed) {
    EnterCriticalSection(lock);
    AckedSend result = AckedSend::kRefused;
    if (!gate.Closing()) {  // destruction may have begun while this sender waited for the lock
        publish();
        const DWORD wait = WaitForSingleObject(ackEvent, INFINITE);
        if (wait != WAIT_OBJECT_0) {
            waitFailed(wait);
        }
        result = gate.Closing() ? AckedSend::kReleased : AckedSend::kAcknowledged;
    }
    LeaveCriticalSection(lock);
    return result;
}
