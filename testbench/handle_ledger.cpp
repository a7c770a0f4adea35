/*
 * Keeps a table of the handles, views, registry keys, module references and threads the library
 * opens, and words a finding for a wrong close or for what is left open. Install points the
 * library's imports at the Rec functions, which call the system and report to Opened or Closed;
 * the device charged comes from a TLS slot set by DeviceScope or StartThread. Destroyed,
 * CheckUnowned and the unload notification compare open entries with the allowances and mark them
 * seen, so that later checks pass over them. Findings wait in fixed buffers for TakeFindings.
 * gLock guards the table, devices and findings, and functions ending in Locked expect it held.
 */
#include "testbench/handle_ledger.h"

#include <windows.h>

#include <process.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "testbench/failing_import.h"
#include "testbench/known_leftovers.h"
#include "testbench/library_symbols.h"

namespace tb::ledger {

namespace {

// Handles of different name spaces never meet in one key: a view is an address, a module a base
// address, a registry key a handle closed only by RegCloseKey.
enum Space : uint32_t { kKernel = 1, kRegistry = 2, kViews = 3, kModules = 4 };

// Tells open from closed in a slot that is in use. Whether a slot is in use at all is judged by
// its key being nonzero, not by this.
enum State : uint8_t { kEmpty = 0, kOpen = 1, kClosed = 2 };

// One handle value the library was handed. Closed entries stay, so that a second close is known
// as one; a value handed out again opens its entry afresh.
struct Entry {
    // Once set, the key is never cleared, because the probing in FindLocked takes a zero key as
    // the end of the search.
    uint64_t key;     // space << 32 | value; 0: empty slot
    uint32_t device;  // on whose behalf it was opened
    uint32_t epoch;   // in which it was opened
    uint16_t refs;    // module references held; 1 for any other open handle
    // A Kind, used directly as the index into Holdings::count.
    uint8_t kind;
    uint8_t state;
    bool seen;        // reported or allowed by a check already
    const char* via;  // the function that handed it over
    void* site;       // and the library's return address from it
};

// Open addressing with linear probing; entries are never removed. Handle values are reused by the
// system, so the table holds at most the distinct values of a run.
constexpr uint32_t kTableBits = 15;
// A power of two, so that the probe can wrap with a mask: 1 << 15 gives 32768 slots.
constexpr uint32_t kTableSize = 1u << kTableBits;

// Tracks the thread itself, apart from the library's handle to it: closing that handle ends the
// table entry, but the thread counts as running until it exits.
struct RunningThread {
    HANDLE handle;  // our own duplicate, closed once the thread has ended
    uint32_t device;
};
constexpr int kMaxRunning = 256;

// Found by id modulo kDeviceSlots, so a slot is reused after 1024 devices: device 1025 takes the
// slot of device 1. The stored id tells whether the slot still belongs to the device asked for.
struct DeviceSlot {
    uint32_t id;
    bool live;
    char name[32];
};
constexpr uint32_t kDeviceSlots = 1024;

constexpr int kMaxFindings = 32;
constexpr uint32_t kAll = 0xFFFFFFFFu;  // every device, and none
constexpr size_t kFindingLength = 320;

// How long a destroyed device is given to close what it opened: a thread of it may be on its way
// out, releasing its module reference as it exits.
constexpr DWORD kDestroyedGraceMs = 2000;

// An SRW lock cannot be taken twice by one thread, so nothing that makes a Locked of its own may
// be called while it is held.
SRWLOCK gLock = SRWLOCK_INIT;
Entry gTable[kTableSize];
uint32_t gEntries = 0;
// Counts handles that found no room in the table; TakeFindings reports the number and resets it.
uint32_t gTableFullDrops = 0;
RunningThread gRunning[kMaxRunning];
int gRunningCount = 0;
DeviceSlot gDevices[kDeviceSlots];
uint32_t gNextDevice = 1;
uint32_t gLiveDevices = 0;
// Fixed storage, so a finding can be written without using the heap. Longer text is cut to fit
// kFindingLength with its terminator.
char gFindings[kMaxFindings][kFindingLength];
int gFindingCount = 0;
uint32_t gFindingsDropped = 0;
uint32_t gEpoch = 0;
// The TLS slot that holds the current device's id for each thread. A thread that never set it
// reads 0, which stands for no device.
DWORD gTls = TLS_OUT_OF_INDEXES;
HMODULE gLibrary = nullptr;
// Not null once the unload notification is registered, which keeps a second Install from
// registering it again.
void* gNotificationCookie = nullptr;
void (*gUnloadHooks[4])() = {};
ProcessAllowance gAllowance;
int gUnloadHookCount = 0;

class Locked {
  public:
    Locked() { AcquireSRWLockExclusive(&gLock); }
    ~Locked() { ReleaseSRWLockExclusive(&gLock); }
};

// A module is referred to by several devices at once: each device's references have an entry of
// their own.
uint64_t KeyOf(Space space, const void* value, uint32_t device = 0) {
    const uint64_t high =
        space == kModules ? (uint64_t{kModules} | uint64_t{device} << 4) : uint64_t{space};
    return high << 32 | reinterpret_cast<uintptr_t>(value);
}

// Compares the space and the base address and leaves out the device bits, so the entries of every
// device for that module match.
bool IsModuleEntryOf(const Entry& e, const void* module) {
    return (e.key >> 32 & 0xF) == kModules &&
           static_cast<uint32_t>(e.key) == reinterpret_cast<uintptr_t>(module);
}

// Under the lock: the entry of the key, or the empty slot where it would go; null when the table
// is full.
Entry* FindLocked(uint64_t key) {
    // Multiplicative hashing: the top 15 bits of the product are the starting slot, always below
    // kTableSize.
    uint32_t i = static_cast<uint32_t>((key * 0x9E3779B97F4A7C15ull) >> (64 - kTableBits));
    for (uint32_t n = 0; n < kTableSize; ++n, i = (i + 1) & (kTableSize - 1)) {
        // Since keys are never cleared, the first empty slot proves that the key is not further
        // along. Callers have to check the key for 0 to tell a found entry from a free slot.
        if (gTable[i].key == key || gTable[i].key == 0) {
            return &gTable[i];
        }
    }
    return nullptr;
}

// When the slot has passed to a newer device, the older id yields "no device" and not the newer
// one's name. The pointer leads into the slot, whose text NewDevice may overwrite.
const char* DeviceNameLocked(uint32_t device) {
    const DeviceSlot& slot = gDevices[device % kDeviceSlots];
    return device != 0 && slot.id == device ? slot.name : "no device";
}

// Under the lock. Never allocates.
void AddFindingLocked(const char* format, ...) {
    // The earliest findings are kept and later ones only counted: of 35, the first 32 are stored
    // and TakeFindings adds a line for 3 more.
    if (gFindingCount >= kMaxFindings) {
        ++gFindingsDropped;
        return;
    }
    va_list args;
    va_start(args, format);
    std::vsnprintf(gFindings[gFindingCount++], kFindingLength, format, args);
    va_end(args);
}

// Compared as unsigned, the last six values of the address range count, so INVALID_HANDLE_VALUE,
// which is -1, is included. Closing one of these never becomes a finding.
bool IsPseudoOrNull(const void* handle) {
    // Null, and the pseudo-handles of the current process, thread and token (-1 to -6).
    return handle == nullptr || reinterpret_cast<uintptr_t>(handle) >= static_cast<uintptr_t>(-6);
}

// Predefined roots such as HKEY_LOCAL_MACHINE, 0x80000002, are not opened by the library, so
// neither opening nor closing them is recorded.
bool IsPredefinedKey(HKEY key) {
    const uintptr_t value = reinterpret_cast<uintptr_t>(key);
    return value >= 0x80000000u && value <= 0x80000060u;
}

// Enters a value the system has just handed over, charged to the calling thread's device. A free
// slot takes the key; a closed entry with the same key is opened afresh, because the system reuses
// values. When the table is full the handle is only counted in gTableFullDrops.
void Opened(const char* via, void* site, Space space, const void* value, Kind kind) {
    const uint32_t device = CurrentDevice();
    const uint64_t key = KeyOf(space, value, device);
    Locked lock;
    Entry* e = FindLocked(key);
    if (e == nullptr) {
        ++gTableFullDrops;
        return;
    }
    if (e->key == 0) {
        e->key = key;
        ++gEntries;
    }
    // Loading the same module twice for one device gives one entry with refs 2, which then needs
    // two releases to close. Other kinds do not get here: handing out their value again starts a
    // new life of the entry.
    if (space == kModules && e->state == kOpen) {
        ++e->refs;  // another reference to a module already held
        return;
    }
    e->state = kOpen;
    e->refs = 1;
    e->kind = static_cast<uint8_t>(kind);
    e->device = device;
    e->epoch = gEpoch;
    // A reopened entry may have been marked seen in its earlier life. Without this reset, a leak
    // of the reused value would go unreported.
    e->seen = false;
    e->via = via;
    e->site = site;
}

// A close, unmap or release by the library; a finding when it did not hold the handle.
void Closed(Space space, const void* value, const char* what) {
    const uint32_t current = CurrentDevice();
    Locked lock;
    Entry* e = FindLocked(KeyOf(space, value, current));
    if (space == kModules && (e == nullptr || e->key == 0 || e->state != kOpen)) {
        // A reference another device took (a thread releasing its own, say), else any entry of
        // the module, to tell a second release from one never taken.
        Entry* any = nullptr;
        // The key of a module holds the device, so a release on behalf of another device misses on
        // the first lookup, and the whole table is searched. An open entry wins at once; otherwise
        // the first closed one is kept, so that the finding can name who held it.
        for (Entry& candidate : gTable) {
            if (candidate.key != 0 && IsModuleEntryOf(candidate, value)) {
                if (candidate.state == kOpen) {
                    any = &candidate;
                    break;
                }
                any = any != nullptr ? any : &candidate;
            }
        }
        e = any != nullptr ? any : e;
    }
    if (e != nullptr && e->key != 0 && e->state == kOpen) {
        // Only the last reference closes the entry. With refs 2, the first release leaves 1 and
        // the entry open.
        if (--e->refs == 0) {
            e->state = kClosed;
        }
        return;
    }
    if (e != nullptr && e->key != 0) {
        AddFindingLocked(
            "handle ledger: %s (%s) closed %s %p a second time: %s opened it and closed it already",
            DeviceNameLocked(current), KindName(static_cast<Kind>(e->kind)), what, value,
            DeviceNameLocked(e->device));
        return;
    }
    AddFindingLocked("handle ledger: %s closed %s %p, which no call of the library was handed",
                     DeviceNameLocked(current), what, value);
}

// Duplicates the handle, since the library may close its own while the thread still runs, and the
// ledger needs one to wait on. If the duplication fails or all 256 places are taken, the thread is
// not counted as running, though its handle is still in the table.
void ThreadStarted(HANDLE thread) {
    HANDLE own = nullptr;
    if (!DuplicateHandle(GetCurrentProcess(), thread, GetCurrentProcess(), &own, 0, FALSE,
                         DUPLICATE_SAME_ACCESS)) {
        return;
    }
    const uint32_t device = CurrentDevice();
    Locked lock;
    if (gRunningCount < kMaxRunning) {
        gRunning[gRunningCount++] = RunningThread{own, device};
        return;
    }
    CloseHandle(own);
}

// Under the lock: forgets the threads that have ended.
void SweepRunningLocked() {
    // A zero timeout only polls. An ended thread is replaced by the last in the array, and i stays
    // where it is so that the one moved in is tested too.
    for (int i = 0; i < gRunningCount;) {
        if (WaitForSingleObject(gRunning[i].handle, 0) == WAIT_OBJECT_0) {
            CloseHandle(gRunning[i].handle);
            gRunning[i] = gRunning[--gRunningCount];
        } else {
            ++i;
        }
    }
}

// Under the lock. `device` 0 counts what belongs to no device; kAll counts everything.
Holdings HeldLocked(uint32_t device, bool unseenOnly) {
    SweepRunningLocked();
    Holdings h = {};
    for (const Entry& e : gTable) {
        if (e.key != 0 && e.state == kOpen && (device == kAll || e.device == device) &&
            !(unseenOnly && e.seen)) {
            h.count[e.kind] += e.refs;
        }
    }
    for (int i = 0; i < gRunningCount; ++i) {
        if (device == kAll || gRunning[i].device == device) {
            ++h.runningThreads;
        }
    }
    return h;
}

// Under the lock: lets pass what the device (kAll: any) holds unseen that a once-only row of
// known_leftovers.h names by the function that opened it, as far as the row's allowance goes, by
// marking it seen.
void PassWithinFunctionsLocked(uint32_t device) {
    // Only rows that name a function are handled here; rows without one are applied by count in
    // ExcessOf.
    for (const KnownLeftover& row : kKnownLeftovers) {
        if (row.within == nullptr) {
            continue;
        }
        for (Entry& e : gTable) {
            // A row's device "*" fits any device name. The allowance is asked again for each
            // entry, because the Take below may have used up the row's last one.
            if (e.key == 0 || e.state != kOpen || e.seen ||
                (device != kAll && e.device != device) ||
                (std::strcmp(row.device, "*") != 0 &&
                 std::strcmp(row.device, DeviceNameLocked(e.device)) != 0) ||
                std::strcmp(KindName(static_cast<Kind>(e.kind)), row.what) != 0 ||
                gAllowance.Left(row.device, row.what, row.within) == 0 ||
                !symbols::Within(e.site, row.within)) {
                continue;
            }
            gAllowance.Take(row.device, row.what, 1, row.within);
            // Seen entries drop out of the unseen counts, so this one will not be charged against
            // the other allowances as well.
            e.seen = true;
        }
    }
}

// Under the lock: marks what is open for the device as seen.
void MarkSeenLocked(uint32_t device) {
    for (Entry& e : gTable) {
        if (e.key != 0 && e.state == kOpen && (device == kAll || e.device == device)) {
            e.seen = true;
        }
    }
}

// Under the lock: what of `held` exceeds the allowance of known_leftovers.h for what one device
// (or no device) leaves, counted into *excess; whether anything does. With `take`, what the
// process's allowance lets pass is taken from it.
uint32_t ExcessOf(const char* name, const char* what, uint32_t held, bool perConstruction,
                  bool take) {
    uint32_t allowed =
        perConstruction ? AllowedLeftover(name, what, LeftoverScope::kConstruction) : 0;
    if (held <= allowed) {
        return 0;
    }
    const uint32_t over = held - allowed;
    const uint32_t left = gAllowance.Left(name, what);
    const uint32_t passed = over < left ? over : left;
    if (take) {
        gAllowance.Take(name, what, passed);
    }
    return over - passed;
}

bool ExcessLocked(const char* name, const Holdings& held, bool perConstruction, bool take,
                  Holdings* excess) {
    *excess = {};
    // Goes through every kind without stopping at the first excess, so that with `take` each kind
    // draws on its own allowance and the finding can list them all.
    for (int k = 0; k < kKinds; ++k) {
        excess->count[k] =
            ExcessOf(name, KindName(static_cast<Kind>(k)), held.count[k], perConstruction, take);
    }
    excess->runningThreads =
        ExcessOf(name, "thread running", held.runningThreads, perConstruction, take);
    return !Empty(*excess);
}

// Writes a description into a fixed buffer: the findings are made where nothing may allocate.
void DescribeInto(const Holdings& h, char* text, size_t size) {
    size_t n = 0;
    text[0] = '\0';
    for (int k = 0; k < kKinds; ++k) {
        // snprintf returns the length the full text would have had, so n can pass size when the
        // text is cut. The test against size then stops further writes and keeps size - n from
        // wrapping.
        if (h.count[k] != 0 && n < size) {
            n += std::snprintf(text + n, size - n, "%s%s %u", n != 0 ? ", " : "",
                               KindName(static_cast<Kind>(k)), h.count[k]);
        }
    }
    if (h.runningThreads != 0 && n < size) {
        n += std::snprintf(text + n, size - n, "%s%u thread%s running", n != 0 ? ", " : "",
                           h.runningThreads, h.runningThreads == 1 ? "" : "s");
    }
    if (n == 0) {
        std::snprintf(text, size, "nothing");
    }
}

// Under the lock: which calls handed over what the device still holds unseen, at most a few.
void ListLocked(uint32_t device, char* text, size_t size) {
    size_t n = 0;
    int listed = 0;
    text[0] = '\0';
    for (const Entry& e : gTable) {
        if (e.key == 0 || e.state != kOpen || e.seen || e.device != device) {
            continue;
        }
        // The first eight entries are listed in table order, which is hash order and not the order
        // of opening; a ninth only adds the dots.
        if (++listed > 8) {
            n += std::snprintf(text + n, size - n, ", ...");
            break;
        }
        // The site is printed as an offset from the library's base, so it stays the same between
        // runs that load the library at different addresses.
        const char* function = symbols::FunctionAt(e.site);
        n += std::snprintf(text + n, size - n, "%s%s at orvdevices.dll+0x%x (%s)",
                           n != 0 ? ", " : "", e.via != nullptr ? e.via : "?",
                           static_cast<unsigned>(reinterpret_cast<uintptr_t>(e.site) -
                                                 reinterpret_cast<uintptr_t>(gLibrary)),
                           function != nullptr ? function : "?");
        if (n >= size) {
            break;
        }
    }
}

// ---------------------------------------------------------------------------------------------
// The recorders the library's imports are pointed at. Each calls the system's function by name
// (the test program's own import, which is never patched) and records what it handed over.

HANDLE Recorded(const char* via, void* site, HANDLE handle, Kind kind, HANDLE failed = nullptr) {
    if (handle != failed && handle != nullptr) {
        Opened(via, site, kKernel, handle, kind);
    }
    return handle;
}

HANDLE WINAPI RecCreateEventA(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCSTR name) {
    return Recorded("CreateEventA", __builtin_return_address(0),
                    CreateEventA(sa, manual, initial, name), Kind::kEvent);
}
HANDLE WINAPI RecCreateEventW(LPSECURITY_ATTRIBUTES sa, BOOL manual, BOOL initial, LPCWSTR name) {
    return Recorded("CreateEventW", __builtin_return_address(0),
                    CreateEventW(sa, manual, initial, name), Kind::kEvent);
}
HANDLE WINAPI RecCreateEventExW(LPSECURITY_ATTRIBUTES sa, LPCWSTR name, DWORD flags, DWORD access) {
    return Recorded("CreateEventExW", __builtin_return_address(0),
                    CreateEventExW(sa, name, flags, access), Kind::kEvent);
}
HANDLE WINAPI RecOpenEventW(DWORD access, BOOL inherit, LPCWSTR name) {
    return Recorded("OpenEventW", __builtin_return_address(0), OpenEventW(access, inherit, name),
                    Kind::kEvent);
}
HANDLE WINAPI RecCreateSemaphoreA(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum,
                                  LPCSTR name) {
    return Recorded("CreateSemaphoreA", __builtin_return_address(0),
                    CreateSemaphoreA(sa, initial, maximum, name), Kind::kOther);
}
HANDLE WINAPI RecCreateSemaphoreW(LPSECURITY_ATTRIBUTES sa, LONG initial, LONG maximum,
                                  LPCWSTR name) {
    return Recorded("CreateSemaphoreW", __builtin_return_address(0),
                    CreateSemaphoreW(sa, initial, maximum, name), Kind::kOther);
}
HANDLE WINAPI RecCreateMutexW(LPSECURITY_ATTRIBUTES sa, BOOL owner, LPCWSTR name) {
    return Recorded("CreateMutexW", __builtin_return_address(0), CreateMutexW(sa, owner, name),
                    Kind::kOther);
}
HANDLE WINAPI RecCreateFileMappingW(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect,
                                    DWORD high, DWORD low, LPCWSTR name) {
    return Recorded("CreateFileMappingW", __builtin_return_address(0),
                    CreateFileMappingW(file, sa, protect, high, low, name), Kind::kSection);
}
HANDLE WINAPI RecCreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES sa, DWORD protect,
                                    DWORD high, DWORD low, LPCSTR name) {
    return Recorded("CreateFileMappingA", __builtin_return_address(0),
                    CreateFileMappingA(file, sa, protect, high, low, name), Kind::kSection);
}
HANDLE WINAPI RecOpenFileMappingW(DWORD access, BOOL inherit, LPCWSTR name) {
    return Recorded("OpenFileMappingW", __builtin_return_address(0),
                    OpenFileMappingW(access, inherit, name), Kind::kSection);
}
LPVOID WINAPI RecMapViewOfFile(HANDLE section, DWORD access, DWORD high, DWORD low, SIZE_T size) {
    LPVOID view = MapViewOfFile(section, access, high, low, size);
    // A view is keyed by its address in a space of its own, so an address that equals some
    // handle's value cannot disturb that handle's entry.
    if (view != nullptr) {
        Opened("MapViewOfFile", __builtin_return_address(0), kViews, view, Kind::kView);
    }
    return view;
}
LPVOID WINAPI RecMapViewOfFileEx(HANDLE section, DWORD access, DWORD high, DWORD low, SIZE_T size,
                                 LPVOID at) {
    LPVOID view = MapViewOfFileEx(section, access, high, low, size, at);
    if (view != nullptr) {
        Opened("MapViewOfFileEx", __builtin_return_address(0), kViews, view, Kind::kView);
    }
    return view;
}
BOOL WINAPI RecUnmapViewOfFile(LPCVOID view) {
    // Recorded before the unmapping: afterwards another thread could be given the same address,
    // and this close would then fall on its new entry.
    if (view != nullptr) {
        Closed(kViews, view, "the view at");
    }
    return UnmapViewOfFile(view);
}
HANDLE WINAPI RecCreateNamedPipeW(LPCWSTR name, DWORD open, DWORD mode, DWORD instances, DWORD out,
                                  DWORD in, DWORD timeout, LPSECURITY_ATTRIBUTES sa) {
    return Recorded("CreateNamedPipeW", __builtin_return_address(0),
                    CreateNamedPipeW(name, open, mode, instances, out, in, timeout, sa),
                    Kind::kPipe, INVALID_HANDLE_VALUE);
}
HANDLE WINAPI RecCreateNamedPipeA(LPCSTR name, DWORD open, DWORD mode, DWORD instances, DWORD out,
                                  DWORD in, DWORD timeout, LPSECURITY_ATTRIBUTES sa) {
    return Recorded("CreateNamedPipeA", __builtin_return_address(0),
                    CreateNamedPipeA(name, open, mode, instances, out, in, timeout, sa),
                    Kind::kPipe, INVALID_HANDLE_VALUE);
}
HANDLE WINAPI RecCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                             DWORD disposition, DWORD flags, HANDLE templ) {
    // Decides by name whether the file is the client end of a pipe. The nine characters compared
    // are the whole local pipe prefix, and the case has to match; anything else is counted as an
    // other handle.
    const bool pipe = name != nullptr && std::wcsncmp(name, L"\\\\.\\pipe\\", 9) == 0;
    return Recorded("CreateFileW", __builtin_return_address(0),
                    CreateFileW(name, access, share, sa, disposition, flags, templ),
                    pipe ? Kind::kPipe : Kind::kOther, INVALID_HANDLE_VALUE);
}
HANDLE WINAPI RecCreateIoCompletionPort(HANDLE file, HANDLE existing, ULONG_PTR key,
                                        DWORD threads) {
    HANDLE port = CreateIoCompletionPort(file, existing, key, threads);
    // Binding a file to a port it has already answers that port: no new handle.
    return existing == nullptr
               ? Recorded("CreateIoCompletionPort", __builtin_return_address(0), port, Kind::kPort)
               : port;
}
HANDLE WINAPI RecOpenProcess(DWORD access, BOOL inherit, DWORD id) {
    return Recorded("OpenProcess", __builtin_return_address(0), OpenProcess(access, inherit, id),
                    Kind::kOther);
}
HANDLE WINAPI RecOpenThread(DWORD access, BOOL inherit, DWORD id) {
    return Recorded("OpenThread", __builtin_return_address(0), OpenThread(access, inherit, id),
                    Kind::kThread);
}

// A library thread starts here: it works for the device whose call started it.
struct ThreadStart {
    unsigned(__stdcall* start)(void*);
    void* argument;
    uint32_t device;
};

// Copies the start record and frees it, then sets the device before the library's own function
// runs, so that whatever the thread opens is charged to the device that started it. From here on
// the record is gone, so the creating side frees it only when no thread was made.
unsigned __stdcall StartThread(void* p) {
    const ThreadStart start = *static_cast<ThreadStart*>(p);
    HeapFree(GetProcessHeap(), 0, p);
    if (gTls != TLS_OUT_OF_INDEXES) {
        TlsSetValue(gTls, reinterpret_cast<void*>(static_cast<uintptr_t>(start.device)));
    }
    return start.start(start.argument);
}

// Reads the device on the creating thread, since the new thread's TLS slot starts at 0. The record
// comes from the process heap, and null means that it had no room.
ThreadStart* NewStart(unsigned(__stdcall* start)(void*), void* argument) {
    auto* s = static_cast<ThreadStart*>(HeapAlloc(GetProcessHeap(), 0, sizeof(ThreadStart)));
    if (s != nullptr) {
        *s = ThreadStart{start, argument, CurrentDevice()};
    }
    return s;
}

uintptr_t __cdecl RecBeginThreadEx(void* security, unsigned stack,
                                   unsigned(__stdcall* start)(void*), void* argument,
                                   unsigned flags, unsigned* id) {
    ThreadStart* s = NewStart(start, argument);
    if (s == nullptr) {
        return 0;
    }
    // The C runtime creates the thread through its own imports, which are not patched, so the
    // thread is not recorded a second time by RecCreateThread.
    const uintptr_t thread = _beginthreadex(security, stack, StartThread, s, flags, id);
    if (thread == 0) {
        HeapFree(GetProcessHeap(), 0, s);
        return 0;
    }
    Opened("_beginthreadex", __builtin_return_address(0), kKernel, reinterpret_cast<HANDLE>(thread),
           Kind::kThread);
    // Done before the handle is returned to the library, which could close it at once and leave
    // nothing to duplicate.
    ThreadStarted(reinterpret_cast<HANDLE>(thread));
    return thread;
}

HANDLE WINAPI RecCreateThread(LPSECURITY_ATTRIBUTES sa, SIZE_T stack, LPTHREAD_START_ROUTINE start,
                              LPVOID argument, DWORD flags, LPDWORD id) {
    // Both function types take one pointer, use the stdcall convention and return 32 bits, so the
    // cast lets the two ways of starting a thread share StartThread.
    ThreadStart* s = NewStart(reinterpret_cast<unsigned(__stdcall*)(void*)>(start), argument);
    if (s == nullptr) {
        // The caller expects a failed CreateThread to leave a reason in the last error, and here
        // the system's function was never reached.
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return nullptr;
    }
    HANDLE thread = CreateThread(sa, stack, reinterpret_cast<LPTHREAD_START_ROUTINE>(StartThread),
                                 s, flags, id);
    if (thread == nullptr) {
        HeapFree(GetProcessHeap(), 0, s);
        return nullptr;
    }
    Opened("CreateThread", __builtin_return_address(0), kKernel, thread, Kind::kThread);
    ThreadStarted(thread);
    return thread;
}

// May close one handle and open another. The source counts only if it belongs to this process, and
// the copy only if it is made for this process, because handle values of other processes mean
// nothing in this table.
BOOL WINAPI RecDuplicateHandle(HANDLE fromProcess, HANDLE from, HANDLE toProcess, HANDLE* to,
                               DWORD access, BOOL inherit, DWORD options) {
    const bool ownSource = GetProcessId(fromProcess) == GetCurrentProcessId();
    const bool ownTarget = toProcess != nullptr && GetProcessId(toProcess) == GetCurrentProcessId();
    // The kind of the copy is the kind of what it copies, where the ledger knows it.
    Kind kind = Kind::kOther;
    // GetCurrentThread answers a pseudo-handle, which has no entry to take a kind from, but a copy
    // of it is a real thread handle.
    if (from == GetCurrentThread()) {
        kind = Kind::kThread;
    } else if (ownSource) {
        // The lock lasts only for this block, as Closed and Opened below take it themselves. A
        // closed entry still gives its kind.
        Locked lock;
        const Entry* e = FindLocked(KeyOf(kKernel, from));
        if (e != nullptr && e->key != 0) {
            kind = static_cast<Kind>(e->kind);
        }
    }
    if (ownSource && (options & DUPLICATE_CLOSE_SOURCE) != 0 && !IsPseudoOrNull(from)) {
        Closed(kKernel, from, "the handle");  // closed whether or not the copy is made
    }
    const BOOL done = DuplicateHandle(fromProcess, from, toProcess, to, access, inherit, options);
    if (done && ownTarget && to != nullptr) {
        Opened("DuplicateHandle", __builtin_return_address(0), kKernel, *to, kind);
    }
    return done;
}

BOOL WINAPI RecCloseHandle(HANDLE handle) {
    // Recorded before the system closes the handle. In the other order a second thread could be
    // handed the same value in between, and its fresh entry would be marked closed here.
    if (!IsPseudoOrNull(handle)) {
        Closed(kKernel, handle, "the handle");
    }
    return CloseHandle(handle);
}

LSTATUS WINAPI RecRegOpenKeyExW(HKEY key, LPCWSTR sub, DWORD options, REGSAM sam, PHKEY result) {
    const LSTATUS status = RegOpenKeyExW(key, sub, options, sam, result);
    // A result that is a predefined key is left out, matching RecRegCloseKey, which does not
    // record the close of one. Entering it would leave an entry that stays open.
    if (status == ERROR_SUCCESS && result != nullptr && !IsPredefinedKey(*result)) {
        Opened("RegOpenKeyExW", __builtin_return_address(0), kRegistry, *result,
               Kind::kRegistryKey);
    }
    return status;
}
LSTATUS WINAPI RecRegOpenKeyExA(HKEY key, LPCSTR sub, DWORD options, REGSAM sam, PHKEY result) {
    const LSTATUS status = RegOpenKeyExA(key, sub, options, sam, result);
    if (status == ERROR_SUCCESS && result != nullptr && !IsPredefinedKey(*result)) {
        Opened("RegOpenKeyExA", __builtin_return_address(0), kRegistry, *result,
               Kind::kRegistryKey);
    }
    return status;
}
LSTATUS WINAPI RecRegCreateKeyExW(HKEY key, LPCWSTR sub, DWORD reserved, LPWSTR cls, DWORD options,
                                  REGSAM sam, const LPSECURITY_ATTRIBUTES sa, PHKEY result,
                                  LPDWORD disposition) {
    const LSTATUS status =
        RegCreateKeyExW(key, sub, reserved, cls, options, sam, sa, result, disposition);
    if (status == ERROR_SUCCESS && result != nullptr && !IsPredefinedKey(*result)) {
        Opened("RegCreateKeyExW", __builtin_return_address(0), kRegistry, *result,
               Kind::kRegistryKey);
    }
    return status;
}
LSTATUS WINAPI RecRegCloseKey(HKEY key) {
    if (!IsPredefinedKey(key) && key != nullptr) {
        Closed(kRegistry, key, "the registry key");
    }
    return RegCloseKey(key);
}

// Each successful load adds a reference, also when the module was loaded before, so each needs a
// release of its own. A null module is a failed load and is not entered.
HMODULE RecordedModule(const char* via, void* site, HMODULE module) {
    if (module != nullptr) {
        Opened(via, site, kModules, module, Kind::kModule);
    }
    return module;
}
HMODULE WINAPI RecLoadLibraryA(LPCSTR name) {
    return RecordedModule("LoadLibraryA", __builtin_return_address(0), LoadLibraryA(name));
}
HMODULE WINAPI RecLoadLibraryW(LPCWSTR name) {
    return RecordedModule("LoadLibraryW", __builtin_return_address(0), LoadLibraryW(name));
}
HMODULE WINAPI RecLoadLibraryExA(LPCSTR name, HANDLE file, DWORD flags) {
    return RecordedModule("LoadLibraryExA", __builtin_return_address(0),
                          LoadLibraryExA(name, file, flags));
}
HMODULE WINAPI RecLoadLibraryExW(LPCWSTR name, HANDLE file, DWORD flags) {
    return RecordedModule("LoadLibraryExW", __builtin_return_address(0),
                          LoadLibraryExW(name, file, flags));
}
BOOL WINAPI RecGetModuleHandleExW(DWORD flags, LPCWSTR name, HMODULE* module) {
    const BOOL found = GetModuleHandleExW(flags, name, module);
    // With the UNCHANGED_REFCOUNT flag the caller gets the module without a reference and owes no
    // release, so recording it would show up as a leak.
    if (found && module != nullptr && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0) {
        RecordedModule("GetModuleHandleExW", __builtin_return_address(0), *module);
    }
    return found;
}
BOOL WINAPI RecGetModuleHandleExA(DWORD flags, LPCSTR name, HMODULE* module) {
    const BOOL found = GetModuleHandleExA(flags, name, module);
    if (found && module != nullptr && (flags & GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT) == 0) {
        RecordedModule("GetModuleHandleExA", __builtin_return_address(0), *module);
    }
    return found;
}
BOOL WINAPI RecFreeLibrary(HMODULE module) {
    Closed(kModules, module, "a reference to the module at");
    return FreeLibrary(module);
}
void WINAPI RecFreeLibraryAndExitThread(HMODULE module, DWORD code) {
    // Has to come first, since the call below ends the thread and does not return. This is how a
    // worker thread gives up its own module reference.
    Closed(kModules, module, "a reference to the module at");
    FreeLibraryAndExitThread(module, code);
}

struct Recorder {
    const char* dll;
    const char* function;
    void* recorder;
};

// Lets functions of different signatures share one table by storing each as a plain pointer.
template <typename F>
Recorder Rec(const char* dll, const char* function, F recorder) {
    return Recorder{dll, function, reinterpret_cast<void*>(recorder)};
}

// Pairs each import, by DLL and function name, with its replacement. A function that is not in
// this list keeps going straight to the system and leaves no trace in the ledger.
const Recorder* Recorders(size_t* count) {
    static const Recorder recorders[] = {
        Rec("kernel32.dll", "CreateEventA", RecCreateEventA),
        Rec("kernel32.dll", "CreateEventW", RecCreateEventW),
        Rec("kernel32.dll", "CreateEventExW", RecCreateEventExW),
        Rec("kernel32.dll", "OpenEventW", RecOpenEventW),
        Rec("kernel32.dll", "CreateSemaphoreA", RecCreateSemaphoreA),
        Rec("kernel32.dll", "CreateSemaphoreW", RecCreateSemaphoreW),
        Rec("kernel32.dll", "CreateMutexW", RecCreateMutexW),
        Rec("kernel32.dll", "CreateFileMappingA", RecCreateFileMappingA),
        Rec("kernel32.dll", "CreateFileMappingW", RecCreateFileMappingW),
        Rec("kernel32.dll", "OpenFileMappingW", RecOpenFileMappingW),
        Rec("kernel32.dll", "MapViewOfFile", RecMapViewOfFile),
        Rec("kernel32.dll", "MapViewOfFileEx", RecMapViewOfFileEx),
        Rec("kernel32.dll", "UnmapViewOfFile", RecUnmapViewOfFile),
        Rec("kernel32.dll", "CreateNamedPipeA", RecCreateNamedPipeA),
        Rec("kernel32.dll", "CreateNamedPipeW", RecCreateNamedPipeW),
        Rec("kernel32.dll", "CreateFileW", RecCreateFileW),
        Rec("kernel32.dll", "CreateIoCompletionPort", RecCreateIoCompletionPort),
        Rec("kernel32.dll", "OpenProcess", RecOpenProcess),
        Rec("kernel32.dll", "OpenThread", RecOpenThread),
        Rec("kernel32.dll", "CreateThread", RecCreateThread),
        Rec("kernel32.dll", "DuplicateHandle", RecDuplicateHandle),
        Rec("kernel32.dll", "CloseHandle", RecCloseHandle),
        Rec("kernel32.dll", "LoadLibraryA", RecLoadLibraryA),
        Rec("kernel32.dll", "LoadLibraryW", RecLoadLibraryW),
        Rec("kernel32.dll", "LoadLibraryExA", RecLoadLibraryExA),
        Rec("kernel32.dll", "LoadLibraryExW", RecLoadLibraryExW),
        Rec("kernel32.dll", "GetModuleHandleExA", RecGetModuleHandleExA),
        Rec("kernel32.dll", "GetModuleHandleExW", RecGetModuleHandleExW),
        Rec("kernel32.dll", "FreeLibrary", RecFreeLibrary),
        Rec("kernel32.dll", "FreeLibraryAndExitThread", RecFreeLibraryAndExitThread),
        Rec("msvcrt.dll", "_beginthreadex", RecBeginThreadEx),
        Rec("advapi32.dll", "RegOpenKeyExA", RecRegOpenKeyExA),
        Rec("advapi32.dll", "RegOpenKeyExW", RecRegOpenKeyExW),
        Rec("advapi32.dll", "RegCreateKeyExW", RecRegCreateKeyExW),
        Rec("advapi32.dll", "RegCloseKey", RecRegCloseKey),
    };
    *count = sizeof(recorders) / sizeof(recorders[0]);
    return recorders;
}

// ---------------------------------------------------------------------------------------------
// The unload

struct UnloadedData {
    ULONG flags;
    const void* fullName;
    const void* baseName;
    void* base;
    ULONG size;
};
using NotificationFn = void(CALLBACK*)(ULONG reason, const UnloadedData* data, void* context);
using RegisterFn = LONG(NTAPI*)(ULONG flags, NotificationFn fn, void* context, void** cookie);
constexpr ULONG kReasonUnloaded = 2;

// Runs inside the unload, the loader lock held: it records and never waits.
void CALLBACK OnDllNotification(ULONG reason, const UnloadedData* data, void*) {
    // The notification comes for every module of the process, loads included; only the unload of
    // the watched library goes on.
    if (reason != kReasonUnloaded || data == nullptr || data->base != gLibrary) {
        return;
    }
    {
        Locked lock;
        PassWithinFunctionsLocked(kAll);
        // Per device (or none) and kind: what no check has seen yet.
        for (uint32_t i = 0; i < kTableSize; ++i) {
            const Entry& e = gTable[i];
            if (e.key == 0 || e.state != kOpen || e.seen) {
                continue;
            }
            Holdings h = {};
            // Gathers the remaining entries of the same device into one finding and marks them
            // seen, so the outer loop passes over them. Starting at i is enough, since earlier
            // slots have been dealt with.
            for (uint32_t j = i; j < kTableSize; ++j) {
                Entry& same = gTable[j];
                if (same.key != 0 && same.state == kOpen && !same.seen && same.device == e.device) {
                    h.count[same.kind] += same.refs;
                    same.seen = true;
                }
            }
            const char* name = DeviceNameLocked(e.device);
            Holdings excess = h;
            // What belongs to a device is reported in full. Only what belongs to no device is
            // first measured against the process's allowance, and passes without a finding when
            // that covers it.
            if (e.device == 0 && !ExcessLocked(name, h, false, true, &excess)) {
                continue;
            }
            char text[200];
            DescribeInto(excess, text, sizeof(text));
            AddFindingLocked("handle ledger: at the library's unload it still held, of %s: %s",
                             name, text);
        }
    }
    // Runs after the block above has released the lock, so a hook may call ledger functions that
    // take it.
    for (int i = 0; i < gUnloadHookCount; ++i) {
        gUnloadHooks[i]();
    }
}

}  // namespace

// The words are more than display text: ExcessLocked and PassWithinFunctionsLocked look up
// allowances by them, so a changed name no longer meets its rows in known_leftovers.h.
const char* KindName(Kind kind) {
    switch (kind) {
        case Kind::kEvent:
            return "event";
        case Kind::kSection:
            return "section";
        case Kind::kView:
            return "view";
        case Kind::kPipe:
            return "pipe";
        case Kind::kPort:
            return "port";
        case Kind::kThread:
            return "thread";
        case Kind::kRegistryKey:
            return "registry key";
        case Kind::kModule:
            return "module";
        case Kind::kOther:
        case Kind::kCount:
            break;
    }
    return "other handle";
}

Holdings Held() {
    Locked lock;
    // Counts seen entries too, so this is everything open at the moment and not just what is still
    // unreported.
    return HeldLocked(kAll, false);
}

Holdings HeldBy(uint32_t device) {
    Locked lock;
    // Device 0 gives what was opened on behalf of no device.
    return HeldLocked(device, false);
}

bool Empty(const Holdings& holdings) {
    for (uint32_t count : holdings.count) {
        if (count != 0) {
            return false;
        }
    }
    return holdings.runningThreads == 0;
}

std::string Describe(const Holdings& holdings) {
    char text[256];
    DescribeInto(holdings, text, sizeof(text));
    return text;
}

std::vector<std::string> TakeFindings() {
    // The findings are copied out and the counters reset in one locked step, so each finding is
    // returned once and none made meanwhile is lost. The strings are built after the lock is
    // released, which keeps allocation out of the locked part.
    std::vector<std::string> findings;
    char taken[kMaxFindings][kFindingLength];
    int count;
    uint32_t dropped, full;
    {
        Locked lock;
        count = gFindingCount;
        std::memcpy(taken, gFindings, sizeof(taken[0]) * count);
        dropped = gFindingsDropped;
        full = gTableFullDrops;
        gFindingCount = 0;
        gFindingsDropped = 0;
        gTableFullDrops = 0;
    }
    for (int i = 0; i < count; ++i) {
        findings.emplace_back(taken[i]);
    }
    if (dropped != 0) {
        findings.push_back("handle ledger: " + std::to_string(dropped) + " more findings");
    }
    if (full != 0) {
        findings.push_back("handle ledger: its table is full; " + std::to_string(full) +
                           " handles went unrecorded");
    }
    return findings;
}

// Prepares the TLS slot before any import is redirected, because the recorders ask for the current
// device from their first call. A later Install for a newly loaded library reuses the slot and the
// registered notification and replaces gLibrary, which the notification compares with.
void Install(HMODULE library) {
    if (gTls == TLS_OUT_OF_INDEXES) {
        gTls = TlsAlloc();
    }
    gLibrary = library;
    symbols::Load(library);
    size_t count = 0;
    const Recorder* recorders = Recorders(&count);
    for (size_t i = 0; i < count; ++i) {
        for (void** slot :
             import_detail::SlotsIn(library, recorders[i].dll, recorders[i].function)) {
            import_detail::Store(slot, recorders[i].recorder);
        }
    }
    if (gNotificationCookie == nullptr) {
        const auto registerFn = reinterpret_cast<RegisterFn>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "LdrRegisterDllNotification")));
        // Without this ntdll function there is no report at unload and no hook is run; the other
        // checks work as before.
        if (registerFn != nullptr) {
            registerFn(0, OnDllNotification, nullptr, &gNotificationCookie);
        }
    }
}

void AddUnloadHook(void (*hook)()) {
    Locked lock;
    for (int i = 0; i < gUnloadHookCount; ++i) {
        // Adding the same hook twice has no further effect, so it runs once per unload. The array
        // has room for four different hooks.
        if (gUnloadHooks[i] == hook) {
            return;
        }
    }
    if (gUnloadHookCount < static_cast<int>(sizeof(gUnloadHooks) / sizeof(gUnloadHooks[0]))) {
        gUnloadHooks[gUnloadHookCount++] = hook;
    }
}

// Ids start at 1, leaving 0 for no device. The device is not live until Constructed is called, and
// its name is cut to 31 characters.
uint32_t NewDevice(const char* name) {
    Locked lock;
    const uint32_t id = gNextDevice++;
    DeviceSlot& slot = gDevices[id % kDeviceSlots];
    slot.id = id;
    slot.live = false;
    std::snprintf(slot.name, sizeof(slot.name), "%s", name != nullptr ? name : "?");
    return id;
}

const char* DeviceName(uint32_t device) {
    Locked lock;
    return DeviceNameLocked(device);
}

void Constructed(uint32_t device) {
    Locked lock;
    DeviceSlot& slot = gDevices[device % kDeviceSlots];
    // Counts a device once, however often this is called, and ignores an id whose slot has passed
    // to a newer device.
    if (slot.id == device && !slot.live) {
        slot.live = true;
        ++gLiveDevices;
    }
}

void Destroyed(uint32_t device) {
    char name[32];
    {
        Locked lock;
        DeviceSlot& slot = gDevices[device % kDeviceSlots];
        // A device that was never marked as constructed does not lower the count.
        if (slot.id == device && slot.live) {
            slot.live = false;
            --gLiveDevices;
        }
        // Copied, because the lock is released below and the slot's text could change between the
        // rounds of waiting.
        std::snprintf(name, sizeof(name), "%s", DeviceNameLocked(device));
    }
    // Checks about every millisecond and stops as soon as nothing exceeds the allowances, or after
    // 2000 ms. The lock is released at the end of each round, before the Sleep, so that the
    // device's threads can record their closes. `take` is false here, so repeated rounds do not
    // use up the process's allowance by count.
    for (const ULONGLONG start = GetTickCount64(); GetTickCount64() - start < kDestroyedGraceMs;
         Sleep(1)) {
        Locked lock;
        PassWithinFunctionsLocked(device);
        Holdings excess;
        if (!ExcessLocked(name, HeldLocked(device, true), true, false, &excess)) {
            break;
        }
    }
    Locked lock;
    // Counted again under a lock held to the end, so the finding and the seen marks below describe
    // the same state. Now `take` is true, and what passes is taken from the allowance once.
    const Holdings held = HeldLocked(device, true);
    Holdings excess;
    if (ExcessLocked(name, held, true, true, &excess)) {
        char left[120], all[120], from[200];
        DescribeInto(excess, left, sizeof(left));
        DescribeInto(held, all, sizeof(all));
        ListLocked(device, from, sizeof(from));
        AddFindingLocked(
            "handle ledger: %s #%u left open after its destruction: %s (in all: %s; from %s)", name,
            device, left, all, from);
    }
    // Reported or allowed, these entries are settled, and the check at the library's unload will
    // not bring them up again.
    MarkSeenLocked(device);
}

uint32_t LiveDevices() {
    Locked lock;
    return gLiveDevices;
}

uint32_t CurrentDevice() {
    if (gTls == TLS_OUT_OF_INDEXES) {
        return 0;
    }
    const DWORD error = GetLastError();  // TlsGetValue clears it; the library may read it next
    const void* value = TlsGetValue(gTls);
    SetLastError(error);
    return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(value));
}

// Remembers the device that was current, so scopes can nest: inside a scope for device 2, one for
// device 3 charges to 3 and then returns to 2.
DeviceScope::DeviceScope(uint32_t device) : previous_(CurrentDevice()) {
    if (gTls != TLS_OUT_OF_INDEXES) {
        TlsSetValue(gTls, reinterpret_cast<void*>(static_cast<uintptr_t>(device)));
    }
}

DeviceScope::~DeviceScope() {
    if (gTls != TLS_OUT_OF_INDEXES) {
        // The scope may end between a library call and the caller's GetLastError, so the error is
        // carried across the TLS call.
        const DWORD error = GetLastError();
        TlsSetValue(gTls, reinterpret_cast<void*>(static_cast<uintptr_t>(previous_)));
        SetLastError(error);
    }
}

// Applies to entries opened from now on; those already open keep the number they were stamped
// with.
void SetEpoch(uint32_t epoch) {
    Locked lock;
    gEpoch = epoch;
}

// Checks what was opened while no device was current. The allowance for each construction does not
// apply here, only the process's own. Marking everything seen at the end makes the next call
// report only what was opened since.
void CheckUnowned() {
    Locked lock;
    PassWithinFunctionsLocked(0);
    Holdings counted = HeldLocked(0, true);
    counted.runningThreads = 0;  // a thread of no device is seen by its handle
    Holdings excess;
    if (ExcessLocked("no device", counted, false, true, &excess)) {
        char text[120], from[200];
        // Lists all that was counted, including the part an allowance covers; the excess only
        // decides whether there is a finding.
        DescribeInto(counted, text, sizeof(text));
        ListLocked(0, from, sizeof(from));
        AddFindingLocked(
            "handle ledger: opened outside any device's calls and still open: %s (from %s)", text,
            from);
    }
    MarkSeenLocked(0);
}

}  // namespace tb::ledger
