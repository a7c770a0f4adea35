#include "core/call_gate.h"

bool CallGate::Enter() {
    uint32_t word = __atomic_load_n(&word_, __ATOMIC_ACQUIRE);
    while ((word & kOpen) != 0) {
        if (__atomic_compare_exchange_n(&word_, &word, word + 1, true, __ATOMIC_ACQ_REL,
                                        __ATOMIC_ACQUIRE)) {
            return true;
        }
    }
    return false;
}

void CallGate::Leave() {
    if (__atomic_sub_fetch(&word_, 1, __ATOMIC_ACQ_REL) == 0) {
        // Closed, and this was the last call inside: the destructor may be waiting for it. The
        // lock orders the wake against its test of the count.
        AcquireSRWLockExclusive(&drainLock_);
        WakeAllConditionVariable(&drained_);
        ReleaseSRWLockExclusive(&drainLock_);
    }
}

bool CallGate::Closing() const {
    return (__atomic_load_n(&word_, __ATOMIC_ACQUIRE) & kOpen) == 0;
}

void CallGate::Open() {
    __atomic_fetch_or(&word_, kOpen, __ATOMIC_ACQ_REL);
}

void CallGate::Close() {
    __atomic_fetch_and(&word_, ~kOpen, __ATOMIC_ACQ_REL);
}

void CallGate::WaitUntilEmpty() {
    AcquireSRWLockExclusive(&drainLock_);
    while (__atomic_load_n(&word_, __ATOMIC_ACQUIRE) != 0) {
        SleepConditionVariableSRW(&drained_, &drainLock_, INFINITE, 0);
    }
    ReleaseSRWLockExclusive(&drainLock_);
}

bool LockAndEvent::Attach() {
    AcquireSRWLockExclusive(&making_);
    bool made = event_ != nullptr;
    if (!made) {
        // Unnamed, auto-reset, not signalled, default security.
        event_ = CreateEventW(nullptr, FALSE, FALSE, nullptr);
        made = event_ != nullptr;
        if (made) {
            InitializeCriticalSection(&lock_);
        }
    } else {
        ResetEvent(event_);
    }
    ReleaseSRWLockExclusive(&making_);
    return made;
}
