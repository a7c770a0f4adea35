// A gate for calls that reach a device from outside the monitor's callbacks (exported functions
// of the library) and may block inside it. The device's state lives in the monitor's instance
// data, which the monitor may free once the destructor has returned; so the destructor closes the
// gate, releases the calls that wait inside, and waits until the last one has left. A call that
// finds the gate closed refuses without looking at the device at all.
//
// One gate serves one device at a time. It is a static of the library, built before any code
// runs (constant initialisation) and never destroyed, so a call always finds it valid.
#pragma once

#include <windows.h>

#include <cstdint>

class CallGate {
  public:
    constexpr CallGate() = default;
    CallGate(const CallGate&) = delete;
    CallGate& operator=(const CallGate&) = delete;

    // A call comes in; false while the gate is closed. Every true is matched by one Leave.
    bool Enter();
    void Leave();
    // True once Close has begun: a call inside gives up instead of waiting again.
    bool Closing() const;

    // At the end of a successful construction.
    void Open();
    // At destruction: new calls refuse from here on. The caller then releases whatever the calls
    // inside wait for, and calls WaitUntilEmpty.
    void Close();
    void WaitUntilEmpty();

  private:
    // Bit 31: open. Bits 0 to 30: the calls inside.
    static constexpr uint32_t kOpen = 0x80000000u;
    uint32_t word_ = 0;
    SRWLOCK drainLock_ = SRWLOCK_INIT;
    CONDITION_VARIABLE drained_ = CONDITION_VARIABLE_INIT;
};

// The lock and the auto-reset event that calls through a gate wait on. A guest's register write
// may still set the event, or a caller that came late still reach the lock, after the device that
// used them is gone; so they are made by the first construction that needs them, never closed or
// deleted, and handed to every later device of the process: building a device again opens nothing
// new. Like the gate it is a static of the library, built before any code runs.
class LockAndEvent {
  public:
    constexpr LockAndEvent() = default;
    LockAndEvent(const LockAndEvent&) = delete;
    LockAndEvent& operator=(const LockAndEvent&) = delete;

    // For a device being built: makes the event, then the lock, unless an earlier device made
    // them, and leaves the event not signalled, so that a set meant for an earlier device
    // releases nobody of this one. False when the event cannot be made (GetLastError says why);
    // nothing is made then, and the next construction tries again.
    bool Attach();
    // Valid once Attach has succeeded.
    CRITICAL_SECTION* lock() { return &lock_; }
    HANDLE event() const { return event_; }

  private:
    SRWLOCK making_ = SRWLOCK_INIT;
    HANDLE event_ = nullptr;
    CRITICAL_SECTION lock_ = {};
};

// One call inside a gate for as long as it lives, if the gate let it in.
class GatedCall {
  public:
    explicit GatedCall(CallGate& gate) : gate_(gate), inside_(gate.Enter()) {}
    ~GatedCall() {
        if (inside_) {
            gate_.Leave();
        }
    }
    GatedCall(const GatedCall&) = delete;
    GatedCall& operator=(const GatedCall&) = delete;
    bool inside() const { return inside_; }

  private:
    CallGate& gate_;
    const bool inside_;
};
