// Makes one call of a system function by the library fail, for the failures the monitor cannot
// inject. The library's import address table entry for the function is pointed at a stub while
// the object lives: the nth call from then on (1-based) fails with the error code, every other
// call reaches the system. HeldWait holds calls of a wait instead of failing them, for orders
// that only threads stopped just before their waits can show.
//
// ImportHook, at the end, is the general form: any function the library imports by name reaches
// a test's function while the hook lives, for example to record the moment of a call or to hold
// the calling thread before it goes on to the system.
#pragma once

#include <windows.h>

#include <cstring>
#include <utility>
#include <vector>

#include "testbench/monitor.h"

namespace tb {

namespace import_detail {

// Every import address table slot through which a loaded module calls a function of the DLL
// imported by name (one, unless the DLL has several import descriptors).
inline std::vector<void**> SlotsIn(HMODULE module, const char* dll, const char* function) {
    std::vector<void**> found;
    uint8_t* base = reinterpret_cast<uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         d->Name != 0; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), dll) != 0 ||
            d->OriginalFirstThunk == 0) {
            continue;
        }
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0) {
                found.push_back(reinterpret_cast<void**>(&slots->u1.Function));
            }
        }
    }
    return found;
}

// The same slots of the library.
inline std::vector<void**> Slots(const char* dll, const char* function) {
    return SlotsIn(Library::Get().module(), dll, function);
}

// The library's import address table slot of a function imported from the DLL (kernel32 unless
// named), or null.
inline void** Slot(const char* function, const char* dll = "kernel32.dll") {
    const std::vector<void**> slots = Slots(dll, function);
    return slots.empty() ? nullptr : slots.front();
}

// A loaded module's first import address table slot of a function it imports by name from the
// DLL, or null.
inline void** SlotIn(HMODULE module, const char* dll, const char* function) {
    const std::vector<void**> slots = SlotsIn(module, dll, function);
    return slots.empty() ? nullptr : slots.front();
}

inline void Store(void** slot, void* value) {
    DWORD protection = 0;
    VirtualProtect(slot, sizeof(*slot), PAGE_READWRITE, &protection);
    *slot = value;
    VirtualProtect(slot, sizeof(*slot), protection, &protection);
}

// Which call fails, with what, and the system's function for the others.
struct Plan {
    int nth;
    volatile LONG calls;
    DWORD error;
    void* original;
};

// True for the call that is to fail; its error code is then set.
inline bool Fails(Plan& plan) {
    if (InterlockedIncrement(&plan.calls) != plan.nth) {
        return false;
    }
    SetLastError(plan.error);
    return true;
}

// Points the library's import of `function` at `stub` for the object's life.
class Patch {
  public:
    Patch(const char* function, void* stub, Plan& plan, int nth, DWORD error,
          const char* dll = "kernel32.dll")
        : slot_(Slot(function, dll)) {
        plan.nth = nth;
        plan.calls = 0;
        plan.error = error;
        if (slot_ != nullptr) {
            original_ = *slot_;
            plan.original = original_;  // before the stub can be called
            Store(slot_, stub);
        }
    }
    ~Patch() {
        if (slot_ != nullptr) {
            Store(slot_, original_);
        }
    }
    Patch(const Patch&) = delete;
    Patch& operator=(const Patch&) = delete;
    // False when the library imports no such function by name: nothing would fail.
    bool armed() const { return slot_ != nullptr; }

  private:
    void** slot_;
    void* original_ = nullptr;
};

}  // namespace import_detail

// CreateEventW answers null.
class FailingCreateEvent : public import_detail::Patch {
  public:
    FailingCreateEvent(int nth, DWORD error)
        : Patch("CreateEventW", reinterpret_cast<void*>(Stub), ThePlan(), nth, error) {}

  private:
    using Fn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
    static import_detail::Plan& ThePlan() {
        static import_detail::Plan plan;
        return plan;
    }
    static HANDLE WINAPI Stub(LPSECURITY_ATTRIBUTES attributes, BOOL manual, BOOL initial,
                              LPCWSTR name) {
        if (import_detail::Fails(ThePlan())) {
            return nullptr;
        }
        return reinterpret_cast<Fn>(ThePlan().original)(attributes, manual, initial, name);
    }
};

// WaitForSingleObject answers WAIT_FAILED at once.
class FailingWait : public import_detail::Patch {
  public:
    FailingWait(int nth, DWORD error)
        : Patch("WaitForSingleObject", reinterpret_cast<void*>(Stub), ThePlan(), nth, error) {}

  private:
    using Fn = DWORD(WINAPI*)(HANDLE, DWORD);
    static import_detail::Plan& ThePlan() {
        static import_detail::Plan plan;
        return plan;
    }
    static DWORD WINAPI Stub(HANDLE handle, DWORD timeoutMs) {
        if (import_detail::Fails(ThePlan())) {
            return WAIT_FAILED;
        }
        return reinterpret_cast<Fn>(ThePlan().original)(handle, timeoutMs);
    }
};

// WaitForSingleObject's nth call (1-based) from then on, and the count - 1 calls after it, are
// held before they reach the system, each until its own Release or the object's end; every other
// call reaches the system at once. A test then knows that threads of the library stand just
// before a wait, and chooses which goes on when. With nth 0 no call is held and the object only
// counts the calls.
class HeldWait : public import_detail::Patch {
  public:
    static constexpr int kMaxHeld = 4;

    explicit HeldWait(int nth, int count = 1)
        : Patch("WaitForSingleObject", reinterpret_cast<void*>(Stub), Prepared(count), nth, 0) {}
    ~HeldWait() { Release(); }

    // True once held call i (0 for the nth) has come, within the limit.
    bool WaitUntilHeld(DWORD timeoutMs, int i = 0) const {
        return WaitForSingleObject(TheGate().held[i], timeoutMs) == WAIT_OBJECT_0;
    }
    // Lets held call i go on to the system's wait; it goes at once if it has not come yet.
    void Release(int i) { SetEvent(TheGate().release[i]); }
    // Lets every held call go on.
    void Release() {
        for (int i = 0; i < kMaxHeld; ++i) {
            Release(i);
        }
    }
    // The library's calls of the function so far, the held ones included.
    int calls() const { return static_cast<int>(ThePlan().calls); }

  private:
    using Fn = DWORD(WINAPI*)(HANDLE, DWORD);
    // Made once and never closed, so that a call still held after the object is gone finds them.
    struct Gate {
        Gate() {
            for (int i = 0; i < kMaxHeld; ++i) {
                held[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
                release[i] = CreateEventW(nullptr, TRUE, FALSE, nullptr);
            }
        }
        HANDLE held[kMaxHeld];
        HANDLE release[kMaxHeld];
        int count = 0;
    };
    static Gate& TheGate() {
        static Gate gate;
        return gate;
    }
    static import_detail::Plan& ThePlan() {
        static import_detail::Plan plan;
        return plan;
    }
    // Before the stub is in place: a fresh gate for this object.
    static import_detail::Plan& Prepared(int count) {
        Gate& gate = TheGate();
        for (int i = 0; i < kMaxHeld; ++i) {
            ResetEvent(gate.held[i]);
            ResetEvent(gate.release[i]);
        }
        gate.count = count < 0 ? 0 : count > kMaxHeld ? kMaxHeld : count;
        return ThePlan();
    }
    static DWORD WINAPI Stub(HANDLE handle, DWORD timeoutMs) {
        const import_detail::Plan& plan = ThePlan();
        const int i = static_cast<int>(InterlockedIncrement(&ThePlan().calls)) - plan.nth;
        if (plan.nth > 0 && i >= 0 && i < TheGate().count) {
            SetEvent(TheGate().held[i]);
            WaitForSingleObject(TheGate().release[i], INFINITE);  // this program's import: no stub
        }
        return reinterpret_cast<Fn>(plan.original)(handle, timeoutMs);
    }
};

// Where a test's hook holds a thread of the library until the test lets it go on: the thread calls
// Hold, which says it has come and waits for LetGo (or the limit); the test waits for it with
// WaitReached. Its events are made once and never closed, so a thread still held after the test
// finds them valid: make it a static of the hook that lives as long as the program.
class HoldPoint {
  public:
    HoldPoint()
        : reached_(CreateEventW(nullptr, TRUE, FALSE, nullptr)),
          letGo_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
    HoldPoint(const HoldPoint&) = delete;
    HoldPoint& operator=(const HoldPoint&) = delete;

    // Before the hold is armed: neither come nor let go.
    void Reset() {
        ResetEvent(reached_);
        ResetEvent(letGo_);
    }
    // On the held thread (this program's own waits, not the library's imports).
    void Hold(DWORD limitMs) {
        SetEvent(reached_);
        WaitForSingleObject(letGo_, limitMs);
    }
    // The thread has come, without holding it.
    void Reached() { SetEvent(reached_); }
    bool WaitReached(DWORD timeoutMs) const {
        return WaitForSingleObject(reached_, timeoutMs) == WAIT_OBJECT_0;
    }
    void LetGo() { SetEvent(letGo_); }

  private:
    const HANDLE reached_;
    const HANDLE letGo_;
};

// Points the library's imports of one function at a test's function while the object lives, and
// back at what they were when it ends. Fn is the function's pointer type, WINAPI included. The
// test's function reaches the system's through original(), or by calling it by name: only the
// library's imports are patched, not the test program's.
//
// The test's function must stay valid after the hook ends, with whatever it uses: a library
// thread that was inside it then finishes there. Hooks of one function end in reverse order.
template <typename Fn>
class ImportHook {
  public:
    ImportHook(const char* function, Fn hook, const char* dll = "kernel32.dll") {
        for (void** slot : import_detail::Slots(dll, function)) {
            patched_.emplace_back(slot, *slot);
        }
        if (!patched_.empty()) {
            original_ = reinterpret_cast<Fn>(patched_.front().second);  // before hook can run
        }
        for (const auto& patched : patched_) {
            import_detail::Store(patched.first, reinterpret_cast<void*>(hook));
        }
    }
    ~ImportHook() {
        for (const auto& patched : patched_) {
            import_detail::Store(patched.first, patched.second);
        }
    }
    ImportHook(const ImportHook&) = delete;
    ImportHook& operator=(const ImportHook&) = delete;

    // False when the library imports no such function by name: the hook is never called.
    bool armed() const { return !patched_.empty(); }
    // What the library called before the hook: the system's function, or an earlier hook.
    Fn original() const { return original_; }

  private:
    std::vector<std::pair<void**, void*>> patched_;  // each slot and what it held
    Fn original_ = nullptr;
};

}  // namespace tb
