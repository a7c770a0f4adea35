// Makes one call of a system function by the library fail, for the failures the monitor cannot
// inject. The library's import address table entry for the function is pointed at a stub while
// the object lives: the nth call from then on (1-based) fails with the error code, every other
// call reaches the system.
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

// Every import address table slot through which the library calls a function of the DLL
// imported by name (one, unless the DLL has several import descriptors).
inline std::vector<void**> Slots(const char* dll, const char* function) {
    std::vector<void**> found;
    uint8_t* base = reinterpret_cast<uint8_t*>(Library::Get().module());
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

// The library's import address table slot of a kernel32 function, or null.
inline void** Slot(const char* function) {
    const std::vector<void**> slots = Slots("kernel32.dll", function);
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
    Patch(const char* function, void* stub, Plan& plan, int nth, DWORD error)
        : slot_(Slot(function)) {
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
