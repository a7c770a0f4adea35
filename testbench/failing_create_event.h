// Makes one CreateEventW call of the library fail, for the construction failures the monitor
// cannot inject. The library's import address table entry for CreateEventW is pointed at a stub
// while the object lives: the nth call from then on (1-based) fails with the error code, every
// other call reaches the system.
#pragma once

#include <windows.h>

#include <cstring>

#include "testbench/monitor.h"

namespace tb {

class FailingCreateEvent {
  public:
    FailingCreateEvent(int nth, DWORD error) : slot_(ImportSlot("CreateEventW")) {
        Plan& plan = ThePlan();
        plan.nth = nth;
        plan.calls = 0;
        plan.error = error;
        if (slot_ != nullptr) {
            plan.original = reinterpret_cast<CreateEventFn>(Swap(reinterpret_cast<void*>(Stub)));
        }
    }
    ~FailingCreateEvent() {
        if (slot_ != nullptr) {
            Swap(reinterpret_cast<void*>(ThePlan().original));
        }
    }
    FailingCreateEvent(const FailingCreateEvent&) = delete;
    FailingCreateEvent& operator=(const FailingCreateEvent&) = delete;

    // False when the library imports no CreateEventW by name: nothing would fail.
    bool armed() const { return slot_ != nullptr; }

  private:
    using CreateEventFn = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR);
    struct Plan {
        int nth;
        volatile LONG calls;
        DWORD error;
        CreateEventFn original;
    };
    static Plan& ThePlan() {
        static Plan plan;
        return plan;
    }
    static HANDLE WINAPI Stub(LPSECURITY_ATTRIBUTES attributes, BOOL manual, BOOL initial,
                              LPCWSTR name) {
        Plan& plan = ThePlan();
        if (InterlockedIncrement(&plan.calls) == plan.nth) {
            SetLastError(plan.error);
            return nullptr;
        }
        return plan.original(attributes, manual, initial, name);
    }

    // The library's import address table slot of a kernel32 function, or null.
    static void** ImportSlot(const char* function) {
        uint8_t* base = reinterpret_cast<uint8_t*>(Library::Get().module());
        const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
        const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
        const IMAGE_DATA_DIRECTORY& imports =
            nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
        for (auto* d =
                 reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
             d->Name != 0; ++d) {
            if (_stricmp(reinterpret_cast<const char*>(base + d->Name), "kernel32.dll") != 0 ||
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

    void* Swap(void* replacement) {
        DWORD protection = 0;
        VirtualProtect(slot_, sizeof(*slot_), PAGE_READWRITE, &protection);
        void* previous = *slot_;
        *slot_ = replacement;
        VirtualProtect(slot_, sizeof(*slot_), protection, &protection);
        return previous;
    }

    void** slot_;
};

}  // namespace tb
