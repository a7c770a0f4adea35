// Waits with a time limit for tests: no test may hang, and none sleeps to make something work
// where it can wait for a condition or an event.
#pragma once

#include <windows.h>

#include <functional>

#include "testbench/monitor.h"

namespace tb {

// Waits until the condition holds, looking at it about every millisecond; false after the time
// limit. For states that give no event to wait on.
template <typename Condition>
bool WaitUntil(Condition condition, DWORD timeoutMs) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (!condition()) {
        if (GetTickCount64() >= deadline) {
            return false;
        }
        Sleep(1);
    }
    return true;
}

// Destroys the device on a thread of its own, so that a destructor that never returns fails the
// test instead of holding the run: true when it returned 0 within timeoutMs. When it has not,
// release (if given) is called every 100 ms, up to 100 times, to let go whatever it waits for,
// and the thread is waited for once it returns; a thread that still has not returned is left to
// itself.
bool DestructWithin(Device& dev, DWORD timeoutMs, const std::function<void()>& release = {});

}  // namespace tb
