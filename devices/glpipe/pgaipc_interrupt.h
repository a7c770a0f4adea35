// The GL pipe device's acknowledged interrupt: the library's thread publishes a cid in irqCid,
// raises the line and waits, without a time limit, until the guest's acknowledge write lowers
// the line and sets the event. One raise at a time: a lock is held from the cid's store to the
// end of the wait.
//
// The library calls back from its own threads and may do so after the device is gone. Raises pass
// a call gate (core/call_gate.h): one that comes before construction has completed or from
// destruction on returns at once without touching the device, and destruction releases a raise
// that is still waiting and returns only once the last has left. The lock and the event live as
// long as the process and serve every device it builds.
#pragma once

#include "devices/glpipe/pgaipc_device.h"

// Makes the lock and the event on first use and hands them to the device, the event not
// signalled. False when the event cannot be created (the reason is in GetLastError).
bool PgaInterruptAttach(PgaIpcState* state);

// Makes the device the one the library's raises reach.
void PgaInterruptPublish(PgaIpcState* state);

// The guest's acknowledge: lowers the line and sets the event.
void PgaInterruptAcknowledge(PgaIpcState& state);

// Takes the device away from the library's raises: a raise that waits is released, and once
// this returns no raise touches the device any more.
void PgaInterruptDetach(PgaIpcState* state);
