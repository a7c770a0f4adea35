// Makes one call of a system function by the library fail, for the failures the monitor cannot
// inject. The library's import address table entry for the function is pointed at a stub while
// the object lives: the nth call from then on (1-based) fails with the error code, every other
// call reaches the system.
#pragma once

#include <windows.h>

#include <cstring>

#include "testbench/monitor.h"

namespace tb {

namespace import_detail {

// A loaded module's import address table slot of a function it imports by name from the DLL,
// or null.
inline void** SlotIn(HMODULE module, const char* dll, const char* function) {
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
                return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

// The library's import address table slot of a kernel32 function, or null.
inline void** Slot(const char* function) {
    return SlotIn(Library::Get().module(), "kernel32.dll", function);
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

}  // namespace tb
