/*
 * Runs a device's destructor on a second thread and waits for its event, so the caller regains
 * control even when the destructor hangs. After a false result that thread may still be using the
 * device.
 */
#include "testbench/time_limits.h"

#include <gtest/gtest.h>

namespace tb {

namespace {

// Owned by the destroying thread's caller, or left with the thread when it never returns.
struct Destruction {
    Device* dev;
    HANDLE done;
    int status;
};

DWORD WINAPI Destroy(void* p) {
    Destruction* destruction = static_cast<Destruction*>(p);
    // The status is stored before the event is set, since the waiting side reads it afterwards.
    destruction->status = destruction->dev->Destruct();
    SetEvent(destruction->done);
    return 0;
}

}  // namespace

bool DestructWithin(Device& dev, DWORD timeoutMs, const std::function<void()>& release) {
    Destruction* destruction =
        new Destruction{&dev, CreateEventW(nullptr, TRUE, FALSE, nullptr), -1};
    HANDLE thread = CreateThread(nullptr, 0, Destroy, destruction, 0, nullptr);
    if (thread == nullptr) {
        ADD_FAILURE() << "cannot start a thread: " << GetLastError();
        CloseHandle(destruction->done);
        delete destruction;
        return false;
    }
    const auto returned = [destruction](DWORD ms) {
        return WaitForSingleObject(destruction->done, ms) == WAIT_OBJECT_0;
    };
    const bool inTime = returned(timeoutMs);
    bool ended = inTime;
    // Adds up to 100 waits of 100 ms, about 10 seconds, to the limit. A destructor that returns in
    // this time is cleaned up after, but the result stays false.
    for (int i = 0; i < 100 && !ended && release; ++i) {
        release();
        ended = returned(100);
    }
    if (!ended) {
        CloseHandle(thread);
        return false;  // the thread keeps its context
    }
    // The event is set while the thread still uses the context, so the thread must end before the
    // context is deleted.
    WaitForSingleObject(thread, INFINITE);
    CloseHandle(thread);
    CloseHandle(destruction->done);
    const int status = destruction->status;
    delete destruction;
    return inTime && status == 0;
}

}  // namespace tb
