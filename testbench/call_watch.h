// Seeing in which order the library's threads do what another thread can observe, on every run
// instead of by a race: one ordered record that a device's interrupt observer (Device::ObserveIrq)
// and the library's own system calls (through testbench/failing_import.h's ImportHook) write to.
//
// One watch of each kind at a time. The watched calls must have returned when a watch ends.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testbench/failing_import.h"
#include "testbench/time_limits.h"

namespace tb {

// Entries in the order they were added, from any thread.
class OrderLog {
  public:
    void Add(std::string entry) {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.push_back(std::move(entry));
    }
    std::vector<std::string> entries() const {
        std::lock_guard<std::mutex> lock(mutex_);
        return entries_;
    }
    bool Has(const std::string& entry) const {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const std::string& e : entries_) {
            if (e == entry) {
                return true;
            }
        }
        return false;
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

namespace watch_detail {

struct SetEventState {
    OrderLog* log;
    HANDLE event;
    std::string awaited;
    DWORD awaitMs;
};

inline std::atomic<const SetEventState*>& CurrentSetEvent() {
    static std::atomic<const SetEventState*> current{nullptr};
    return current;
}

inline BOOL WINAPI LoggedSetEvent(HANDLE event) {
    const SetEventState* watch = CurrentSetEvent().load();
    const bool watched = watch != nullptr && event == watch->event;
    if (watched) {
        watch->log->Add("event set");
    }
    const BOOL result = SetEvent(event);  // the test program's import: the system's own
    if (watched && !watch->awaited.empty()) {
        WaitUntil([watch] { return watch->log->Has(watch->awaited); }, watch->awaitMs);
    }
    return result;
}

inline std::atomic<CRITICAL_SECTION*>& WatchedLock() {
    static std::atomic<CRITICAL_SECTION*> lock{nullptr};
    return lock;
}

inline std::atomic<int>& LockEntries() {
    static std::atomic<int> entries{0};
    return entries;
}

inline void WINAPI CountedEnterCriticalSection(CRITICAL_SECTION* lock) {
    if (lock == WatchedLock().load()) {
        ++LockEntries();
    }
    EnterCriticalSection(lock);
}

}  // namespace watch_detail

// While it lives, each SetEvent of one event by the library adds "event set" to the log just
// before the event is set. With an awaited entry, the library's thread then waits after the set
// until the log holds that entry (at most awaitMs), so that what the released thread does is
// recorded before the library's next step, whichever order the library keeps.
class SetEventWatch {
  public:
    SetEventWatch(OrderLog& log, HANDLE event, std::string awaited = {}, DWORD awaitMs = 5000)
        : state_{&log, event, std::move(awaited), awaitMs},
          hook_("SetEvent", watch_detail::LoggedSetEvent) {
        watch_detail::CurrentSetEvent().store(&state_);
    }
    ~SetEventWatch() { watch_detail::CurrentSetEvent().store(nullptr); }
    SetEventWatch(const SetEventWatch&) = delete;
    SetEventWatch& operator=(const SetEventWatch&) = delete;
    bool armed() const { return hook_.armed(); }

  private:
    const watch_detail::SetEventState state_;
    const ImportHook<BOOL(WINAPI*)(HANDLE)> hook_;
};

// While it lives, counts the library's EnterCriticalSection calls on one lock, counted before the
// call can block: a thread is known to have reached the lock even while another holds it.
class LockEntryCount {
  public:
    explicit LockEntryCount(CRITICAL_SECTION* lock)
        : hook_("EnterCriticalSection", watch_detail::CountedEnterCriticalSection) {
        watch_detail::LockEntries() = 0;
        watch_detail::WatchedLock().store(lock);
    }
    ~LockEntryCount() { watch_detail::WatchedLock().store(nullptr); }
    LockEntryCount(const LockEntryCount&) = delete;
    LockEntryCount& operator=(const LockEntryCount&) = delete;
    bool armed() const { return hook_.armed(); }
    int entries() const { return watch_detail::LockEntries().load(); }
    // Waits until the lock has been reached n times; false after the time limit.
    bool WaitForEntries(int n, DWORD timeoutMs) const {
        return WaitUntil([this, n] { return entries() >= n; }, timeoutMs);
    }

  private:
    const ImportHook<void(WINAPI*)(CRITICAL_SECTION*)> hook_;
};

// Destroys the device on a thread of its own while a library thread is held inside it (by a
// HeldWait of testbench/failing_import.h, for example): true when the destructor has not
// returned after stillMs and, once release() has let that thread go, returns 0 within
// timeoutMs. A destructor that does not return then ends the test program at once, as no later
// test could run beside it.
inline bool DestructWaitsForHeldThread(Device& dev, DWORD stillMs,
                                       const std::function<void()>& release, DWORD timeoutMs) {
    const HANDLE returned = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    int status = -1;
    std::thread destroyer([&dev, &status, returned] {
        status = dev.Destruct();
        SetEvent(returned);
    });
    const bool waited = WaitForSingleObject(returned, stillMs) == WAIT_TIMEOUT;
    release();
    if (WaitForSingleObject(returned, timeoutMs) != WAIT_OBJECT_0) {
        ADD_FAILURE() << "the destructor did not return once the held thread was let go";
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 3);
    }
    destroyer.join();
    CloseHandle(returned);
    EXPECT_TRUE(waited) << "the destructor returned while a thread was held inside the device";
    EXPECT_EQ(0, status);
    return waited && status == 0;
}

}  // namespace tb
