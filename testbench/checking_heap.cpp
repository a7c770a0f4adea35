#include "testbench/checking_heap.h"

#include <windows.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <new>

#include "testbench/failing_import.h"
#include "testbench/handle_ledger.h"
#include "testbench/known_leftovers.h"
#include "testbench/library_symbols.h"
#include "testbench/monitor.h"

namespace tb::heap {

namespace {

// Every block starts with this header; the caller's bytes follow it, 16-byte aligned.
struct Header {
    uint32_t magic;     // kLive or kFreed
    uint32_t size;      // bytes asked for
    uint32_t capacity;  // bytes after the header; those past `size` hold the pattern while live
    Header* next;       // the quarantine's or a free list's next block
    uint32_t freedIn;   // the epoch (SetEpoch) in which it was freed
    // Of a live block: the epoch in which it was allocated, with kLibraryBlock when the library
    // allocated it and kReported once the leak report has named it.
    uint32_t allocatedIn;
    const void* site;  // the return address of the call that allocated it
    uint32_t device;   // the device (handle_ledger.h) on whose behalf the library allocated it
};
static_assert(sizeof(Header) == 32, "the header keeps blocks 16-byte aligned");

constexpr uint32_t kLive = 0xA110CA7Eu;
constexpr uint32_t kFreed = 0xF4EEB10Cu;
constexpr unsigned char kPattern = 0xDB;
// What a new block holds where the caller has not written, unless it asked for zeros (calloc):
// code that reads bytes it never wrote reads this, not the zeros a fresh page happens to hold.
constexpr unsigned char kNewPattern = 0xCD;
constexpr uint32_t kLibraryBlock = 0x80000000u;
constexpr uint32_t kReported = 0x40000000u;
constexpr uint32_t kEpochMask = 0x3FFFFFFFu;
constexpr uint32_t kPatternWord = 0xDBDBDBDBu;

// Blocks of up to 64 KiB (header included) come in 60 classes: multiples of 16 up to 512 bytes,
// then four steps per doubling; larger ones are whole pages carved from the arena's top.
constexpr size_t kSmallLimit = 64 * 1024;
constexpr int kClasses = 60;
constexpr size_t kPage = 4096;
// The arena's size is tried from the first down to the last; the low part grows in steps of this.
// The test programs' heaps peak at a few MiB (the fuzzer's short runs at about 20); a test that
// exhausts memory on purpose needs the arena to run out before its loop of small blocks does.
constexpr size_t kArenaSizes[] = {128u << 20, 64u << 20};
constexpr size_t kCommitStep = 1u << 20;
// Freed bytes kept out of reuse; the oldest block leaves once the total passes this.
constexpr size_t kQuarantineLimit = 16u << 20;
constexpr int kMaxFindings = 16;

// All state is constant-initialised and trivially destructible: the heap serves operator new
// before any constructor runs and free calls after every destructor has run.
SRWLOCK gLock = SRWLOCK_INIT;
bool gInitialised = false;
uint8_t* gBase = nullptr;
uint8_t* gEnd = nullptr;
uint8_t* gLow = nullptr;           // next small block
uint8_t* gLowCommitted = nullptr;  // committed up to here
uint8_t* gHigh = nullptr;          // lowest large block
Header* gFree[kClasses] = {};
Header* gLargeFree = nullptr;
Header* gQuarantineHead = nullptr;  // oldest
Header* gQuarantineTail = nullptr;
size_t gQuarantineBytes = 0;
size_t gQuarantineCount = 0;
Finding gFindings[kMaxFindings];
int gFindingCount = 0;
size_t gFindingsDropped = 0;
size_t gFallbacks = 0;
std::atomic<uint32_t> gEpoch{0};
// The library's image, while it is loaded: a block allocated from inside it is the library's.
std::atomic<uintptr_t> gLibraryStart{0};
std::atomic<uintptr_t> gLibraryEnd{0};
// Leaks named at the library's unload, for TakeLeaks.
constexpr int kMaxUnloadLeaks = 64;
Leak gUnloadLeaks[kMaxUnloadLeaks];
int gUnloadLeakCount = 0;
size_t gUnloadLeaksDropped = 0;
ProcessAllowance gHeapAllowance;

// msvcrt's own functions, for blocks that are not ours.
using MallocFn = void*(__cdecl*)(size_t);
using CallocFn = void*(__cdecl*)(size_t, size_t);
using ReallocFn = void*(__cdecl*)(void*, size_t);
using FreeFn = void(__cdecl*)(void*);
using StrdupFn = char*(__cdecl*)(const char*);
using WcsdupFn = wchar_t*(__cdecl*)(const wchar_t*);
using MsizeFn = size_t(__cdecl*)(void*);
using RecallocFn = void*(__cdecl*)(void*, size_t, size_t);
struct System {
    MallocFn malloc;
    CallocFn calloc;
    ReallocFn realloc;
    FreeFn free;
    MsizeFn msize;
    RecallocFn recalloc;
};
System gSystem = {};

class Locked {
  public:
    Locked() { AcquireSRWLockExclusive(&gLock); }
    ~Locked() { ReleaseSRWLockExclusive(&gLock); }
};

template <typename F>
F SystemProc(HMODULE crt, const char* name) {
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(crt, name)));
}

// Under the lock. Never allocates.
void InitialiseLocked() {
    if (gInitialised) {
        return;
    }
    gInitialised = true;
    HMODULE crt = GetModuleHandleA("msvcrt.dll");
    gSystem.malloc = SystemProc<MallocFn>(crt, "malloc");
    gSystem.calloc = SystemProc<CallocFn>(crt, "calloc");
    gSystem.realloc = SystemProc<ReallocFn>(crt, "realloc");
    gSystem.free = SystemProc<FreeFn>(crt, "free");
    gSystem.msize = SystemProc<MsizeFn>(crt, "_msize");
    gSystem.recalloc = SystemProc<RecallocFn>(crt, "_recalloc");
    for (size_t size : kArenaSizes) {
        void* base = VirtualAlloc(nullptr, size, MEM_RESERVE, PAGE_NOACCESS);
        if (base != nullptr) {
            gBase = static_cast<uint8_t*>(base);
            gEnd = gBase + size;
            break;
        }
    }
    gLow = gLowCommitted = gBase;
    gHigh = gEnd;
}

// The class of a block of `total` bytes (header included) and its full size.
int ClassOf(size_t total, size_t* full) {
    if (total <= 512) {
        const int cls = static_cast<int>((total + 15) / 16) - 1;
        *full = static_cast<size_t>(cls + 1) * 16;
        return cls < 0 ? 0 : cls;
    }
    int k = 9;
    while ((size_t{1} << (k + 1)) < total) {
        ++k;
    }
    const size_t base = size_t{1} << k;
    const size_t step = base / 4;
    const size_t q = (total - base + step - 1) / step;
    *full = base + q * step;
    return 32 + (k - 9) * 4 + static_cast<int>(q - 1);
}

// Whether [from, to) of the block's bytes all hold the pattern; if not, fills in the finding's
// offsets and the bytes seen.
bool HoldsPattern(const uint8_t* data, size_t from, size_t to, Finding* finding) {
    size_t i = from;
    // Word by word where aligned: most checks find nothing, and this is where their time goes.
    for (; i < to && (i & 3) != 0; ++i) {
        if (data[i] != kPattern) {
            break;
        }
    }
    if (i < to && data[i] == kPattern) {
        const uint32_t* words = reinterpret_cast<const uint32_t*>(data + i);
        const size_t count = (to - i) / 4;
        size_t w = 0;
        for (; w + 4 <= count; w += 4) {
            if ((words[w] ^ kPatternWord) | (words[w + 1] ^ kPatternWord) |
                (words[w + 2] ^ kPatternWord) | (words[w + 3] ^ kPatternWord)) {
                break;
            }
        }
        for (; w < count && words[w] == kPatternWord; ++w) {
        }
        i += w * 4;
        for (; i < to && data[i] == kPattern; ++i) {
        }
    }
    if (i >= to) {
        return true;
    }
    finding->first = static_cast<long>(i);
    finding->last = static_cast<long>(i);
    finding->changed = 0;
    finding->seenCount = 0;
    for (size_t j = i; j < to; ++j) {
        if (data[j] != kPattern) {
            finding->last = static_cast<long>(j);
            ++finding->changed;
        }
    }
    for (size_t j = i; j < to && finding->seenCount < sizeof(finding->seen); ++j) {
        finding->seen[finding->seenCount++] = data[j];
    }
    return false;
}

// Under the lock.
void RecordLocked(const Finding& finding) {
    if (gFindingCount < kMaxFindings) {
        gFindings[gFindingCount++] = finding;
    } else {
        ++gFindingsDropped;
    }
}

uint8_t* DataOf(Header* h) {
    return reinterpret_cast<uint8_t*>(h + 1);
}

// Under the lock: a block leaving the quarantine is checked and put where it can be reused; one
// that changed is never used again.
void ReleaseLocked(Header* h) {
    Finding finding = {Finding::kWrittenAfterFree, h->size, 0, 0, 0, {}, 0, h->freedIn};
    if (!HoldsPattern(DataOf(h), 0, h->capacity, &finding)) {
        RecordLocked(finding);
        return;
    }
    const size_t full = h->capacity + sizeof(Header);
    if (full <= kSmallLimit) {
        size_t unused;
        const int cls = ClassOf(full, &unused);
        h->next = gFree[cls];
        gFree[cls] = h;
    } else {
        h->next = gLargeFree;
        gLargeFree = h;
    }
}

// Under the lock: a block of `full` bytes from the arena, or null when it is full.
Header* TakeLocked(size_t full, bool small) {
    if (small) {
        size_t unused;
        const int cls = ClassOf(full, &unused);
        if (Header* h = gFree[cls]) {
            gFree[cls] = h->next;
            return h;
        }
        if (static_cast<size_t>(gHigh - gLow) < full) {
            return nullptr;
        }
        if (gLow + full > gLowCommitted) {
            size_t grow =
                (gLow + full - gLowCommitted + kCommitStep - 1) / kCommitStep * kCommitStep;
            if (grow > static_cast<size_t>(gHigh - gLowCommitted)) {
                grow = static_cast<size_t>(gHigh - gLowCommitted);
            }
            if (VirtualAlloc(gLowCommitted, grow, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
                return nullptr;
            }
            gLowCommitted += grow;
        }
        Header* h = reinterpret_cast<Header*>(gLow);
        gLow += full;
        h->capacity = static_cast<uint32_t>(full - sizeof(Header));
        return h;
    }
    // A large block: the first free one that fits without wasting more than its own size.
    for (Header** link = &gLargeFree; *link != nullptr; link = &(*link)->next) {
        const size_t have = (*link)->capacity + sizeof(Header);
        if (have >= full && have <= 2 * full) {
            Header* h = *link;
            *link = h->next;
            return h;
        }
    }
    const size_t pages = (full + kPage - 1) / kPage * kPage;
    if (static_cast<size_t>(gHigh - gLowCommitted) < pages) {
        return nullptr;
    }
    uint8_t* at = gHigh - pages;
    if (VirtualAlloc(at, pages, MEM_COMMIT, PAGE_READWRITE) == nullptr) {
        return nullptr;
    }
    gHigh = at;
    Header* h = reinterpret_cast<Header*>(at);
    h->capacity = static_cast<uint32_t>(pages - sizeof(Header));
    return h;
}

bool InLibrary(const void* site) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(site);
    return at >= gLibraryStart.load(std::memory_order_relaxed) &&
           at < gLibraryEnd.load(std::memory_order_relaxed);
}

// A block of `size` bytes, from the arena or else from msvcrt; null when neither has one. `site`
// is the return address of the call that asked for it.
void* Allocate(size_t size, const void* site) {
    if (size > 0x40000000u) {
        return nullptr;
    }
    const size_t total = size + sizeof(Header);
    const bool small = total <= kSmallLimit;
    size_t full = total;
    if (small) {
        ClassOf(total, &full);
    }
    Header* h;
    {
        Locked lock;
        InitialiseLocked();
        h = gBase != nullptr ? TakeLocked(full, small) : nullptr;
        if (h == nullptr) {
            ++gFallbacks;
        }
    }
    if (h == nullptr) {
        return gSystem.malloc(size);
    }
    h->size = static_cast<uint32_t>(size);
    h->next = nullptr;
    const bool library = InLibrary(site);
    h->allocatedIn =
        (gEpoch.load(std::memory_order_relaxed) & kEpochMask) | (library ? kLibraryBlock : 0);
    h->site = site;
    h->device = library ? ledger::CurrentDevice() : 0;
    std::memset(DataOf(h), kNewPattern, size);
    // Reused blocks hold the pattern already; a fresh one needs it past the caller's bytes.
    std::memset(DataOf(h) + size, kPattern, h->capacity - size);
    // Last: the leak report takes a block for live by this word.
    __atomic_store_n(&h->magic, kLive, __ATOMIC_RELEASE);
    return DataOf(h);
}

void Release(void* p) {
    Header* h = static_cast<Header*>(p) - 1;
    Finding finding = {Finding::kWrittenPastEnd, h->size, 0, 0, 0, {}, 0, 0};
    if (h->magic != kLive || h->size > h->capacity) {
        // Freed twice, or its header overwritten: the block is left alone.
        finding.kind = Finding::kBadHeader;
        finding.first = -static_cast<long>(sizeof(Header));
        finding.last = -1;
        finding.changed = sizeof(Header);
        finding.freedIn = h->magic == kFreed ? h->freedIn : 0;
        finding.seenCount = 8;
        std::memcpy(finding.seen, h, 8);
        Locked lock;
        RecordLocked(finding);
        return;
    }
    const bool overrun = !HoldsPattern(DataOf(h), h->size, h->capacity, &finding);
    std::memset(DataOf(h), kPattern, h->capacity);
    h->magic = kFreed;
    h->next = nullptr;
    h->freedIn = gEpoch.load(std::memory_order_relaxed);
    Locked lock;
    if (overrun) {
        RecordLocked(finding);
    }
    if (gQuarantineTail != nullptr) {
        gQuarantineTail->next = h;
    } else {
        gQuarantineHead = h;
    }
    gQuarantineTail = h;
    gQuarantineBytes += h->capacity;
    ++gQuarantineCount;
    while (gQuarantineBytes > kQuarantineLimit && gQuarantineCount > 1) {
        Header* oldest = gQuarantineHead;
        gQuarantineHead = oldest->next;
        gQuarantineBytes -= oldest->capacity;
        --gQuarantineCount;
        ReleaseLocked(oldest);
    }
}

void FreeAny(void* p) {
    if (p == nullptr) {
        return;
    }
    if (Owns(p)) {
        Release(p);
        return;
    }
    {
        Locked lock;
        InitialiseLocked();
    }
    gSystem.free(p);
}

// The replacements the patched modules call; each passes on the address it returns to.
void* MallocAt(size_t size, const void* site) {
    void* p = Allocate(size, site);
    if (p == nullptr) {
        errno = ENOMEM;
    }
    return p;
}

void* __cdecl HeapMalloc(size_t size) {
    return MallocAt(size, __builtin_return_address(0));
}

void* CallocAt(size_t count, size_t size, const void* site) {
    if (size != 0 && count > static_cast<size_t>(-1) / size) {
        errno = ENOMEM;
        return nullptr;
    }
    void* p = MallocAt(count * size, site);
    if (p != nullptr) {
        std::memset(p, 0, count * size);
    }
    return p;
}

void* __cdecl HeapCalloc(size_t count, size_t size) {
    return CallocAt(count, size, __builtin_return_address(0));
}

void __cdecl HeapFree(void* p) {
    FreeAny(p);
}

// Always moves the block, so that a stale pointer to the old one is caught. The growth holds the
// new-block pattern.
void* ReallocAt(void* p, size_t size, const void* site) {
    if (p == nullptr) {
        return MallocAt(size, site);
    }
    if (!Owns(p)) {
        return gSystem.realloc(p, size);
    }
    if (size == 0) {
        Release(p);
        return nullptr;
    }
    void* moved = MallocAt(size, site);
    if (moved != nullptr) {
        const size_t old = (static_cast<Header*>(p) - 1)->size;
        std::memcpy(moved, p, old < size ? old : size);
        Release(p);
    }
    return moved;
}

void* __cdecl HeapRealloc(void* p, size_t size) {
    return ReallocAt(p, size, __builtin_return_address(0));
}

void* __cdecl HeapRecalloc(void* p, size_t count, size_t size) {
    if (p != nullptr && !Owns(p)) {
        return gSystem.recalloc(p, count, size);
    }
    if (size != 0 && count > static_cast<size_t>(-1) / size) {
        errno = ENOMEM;
        return nullptr;
    }
    const size_t old = p != nullptr ? (static_cast<Header*>(p) - 1)->size : 0;
    uint8_t* moved = static_cast<uint8_t*>(ReallocAt(p, count * size, __builtin_return_address(0)));
    if (moved != nullptr && count * size > old) {
        std::memset(moved + old, 0, count * size - old);
    }
    return moved;
}

size_t __cdecl HeapMsize(void* p) {
    return Owns(p) ? (static_cast<Header*>(p) - 1)->size : gSystem.msize(p);
}

char* __cdecl HeapStrdup(const char* s) {
    if (s == nullptr) {
        return nullptr;
    }
    const size_t length = std::strlen(s) + 1;
    char* copy = static_cast<char*>(MallocAt(length, __builtin_return_address(0)));
    if (copy != nullptr) {
        std::memcpy(copy, s, length);
    }
    return copy;
}

wchar_t* __cdecl HeapWcsdup(const wchar_t* s) {
    if (s == nullptr) {
        return nullptr;
    }
    const size_t length = (std::wcslen(s) + 1) * sizeof(wchar_t);
    wchar_t* copy = static_cast<wchar_t*>(MallocAt(length, __builtin_return_address(0)));
    if (copy != nullptr) {
        std::memcpy(copy, s, length);
    }
    return copy;
}

struct Replacement {
    const char* name;
    void* function;
};
const Replacement kReplacements[] = {
    {"malloc", reinterpret_cast<void*>(HeapMalloc)},
    {"calloc", reinterpret_cast<void*>(HeapCalloc)},
    {"realloc", reinterpret_cast<void*>(HeapRealloc)},
    {"_recalloc", reinterpret_cast<void*>(HeapRecalloc)},
    {"free", reinterpret_cast<void*>(HeapFree)},
    {"_msize", reinterpret_cast<void*>(HeapMsize)},
    {"_strdup", reinterpret_cast<void*>(HeapStrdup)},
    {"strdup", reinterpret_cast<void*>(HeapStrdup)},
    {"_wcsdup", reinterpret_cast<void*>(HeapWcsdup)},
};

void* NewOrThrow(size_t size, const void* site) {
    void* p = Allocate(size, site);
    if (p == nullptr) {
        throw std::bad_alloc();
    }
    return p;
}

// Under the lock: calls visit(header) for every live block the library allocated, walking the
// arena's small blocks from its base and its large ones from their lowest page. A header that
// makes no sense ends the walk of its part: the blocks after it cannot be found.
template <typename Visit>
void ForEachLibraryBlockLocked(Visit visit) {
    const auto walk = [&](uint8_t* from, uint8_t* to) {
        while (from + sizeof(Header) <= to) {
            Header* h = reinterpret_cast<Header*>(from);
            const size_t full = static_cast<size_t>(h->capacity) + sizeof(Header);
            if (h->capacity % 16 != 0 || full > static_cast<size_t>(to - from)) {
                return;
            }
            if (__atomic_load_n(&h->magic, __ATOMIC_ACQUIRE) == kLive &&
                (h->allocatedIn & kLibraryBlock) != 0) {
                visit(h);
            }
            from += full;
        }
    };
    if (gBase != nullptr) {
        walk(gBase, gLow);
        walk(gHigh, gEnd);
    }
}

Leak LeakOf(const Header* h) {
    const uintptr_t start = gLibraryStart.load(std::memory_order_relaxed);
    const uintptr_t site = reinterpret_cast<uintptr_t>(h->site);
    return Leak{h->size, start != 0 && site >= start ? site - start : site, h->device,
                h->allocatedIn & kEpochMask, false};
}

// Under the lock: the library's live blocks allocated since the last report, less what
// known_leftovers.h lets each device leave, each marked as reported. `emit` takes each leak; it
// must not allocate.
template <typename Emit>
void ReportLeaksLocked(Emit emit, bool atUnload) {
    // Per device: how many blocks it has left, to hold against its allowance.
    constexpr int kDevices = 64;
    uint32_t devices[kDevices];
    uint32_t counts[kDevices];
    int known = 0;
    ForEachLibraryBlockLocked([&](Header* h) {
        if ((h->allocatedIn & kReported) != 0) {
            return;
        }
        h->allocatedIn |= kReported;
        const char* name = ledger::DeviceName(h->device);
        for (const KnownLeftover& row : kKnownLeftovers) {
            if (row.within != nullptr && std::strcmp(row.what, "heap block") == 0 &&
                (std::strcmp(row.device, "*") == 0 || std::strcmp(row.device, name) == 0) &&
                gHeapAllowance.Left(row.device, row.what, row.within) != 0 &&
                symbols::Within(h->site, row.within)) {
                gHeapAllowance.Take(row.device, row.what, 1, row.within);
                return;
            }
        }
        int i = 0;
        while (i < known && devices[i] != h->device) {
            ++i;
        }
        if (i == known && known < kDevices) {
            devices[known] = h->device;
            counts[known++] = 0;
        }
        const uint32_t count = i < known ? ++counts[i] : 0xFFFFFFFFu;
        const uint32_t perConstruction =
            h->device != 0 ? AllowedLeftover(name, "heap block", LeftoverScope::kConstruction) : 0;
        if (count <= perConstruction) {
            return;
        }
        if (gHeapAllowance.Left(name, "heap block") != 0) {
            gHeapAllowance.Take(name, "heap block", 1);
            return;
        }
        Leak leak = LeakOf(h);
        leak.atUnload = atUnload;
        emit(leak);
    });
}

void ReportAtUnload() {
    Locked lock;
    ReportLeaksLocked(
        [](const Leak& leak) {
            if (gUnloadLeakCount < kMaxUnloadLeaks) {
                gUnloadLeaks[gUnloadLeakCount++] = leak;
            } else {
                ++gUnloadLeaksDropped;
            }
        },
        true);
    gLibraryStart = 0;
    gLibraryEnd = 0;
}

const char* KindText(Finding::Kind kind) {
    switch (kind) {
        case Finding::kWrittenAfterFree:
            return "changed after it was freed";
        case Finding::kWrittenPastEnd:
            return "written past its end while live";
        case Finding::kBadHeader:
            return "freed twice or its header overwritten";
    }
    return "changed";
}

}  // namespace

bool Owns(const void* p) {
    const uint8_t* at = static_cast<const uint8_t*>(p);
    return at >= gBase && at < gEnd && gBase != nullptr;
}

std::string Describe(const Finding& finding) {
    char text[256];
    int n = std::snprintf(text, sizeof(text),
                          "checking heap: a block of %zu bytes %s: %zu byte(s) differ at offsets "
                          "%ld to %ld; from offset %ld it holds",
                          finding.size, KindText(finding.kind), finding.changed, finding.first,
                          finding.last, finding.first);
    for (size_t i = 0; i < finding.seenCount && n > 0 && n < static_cast<int>(sizeof(text)) - 4;
         ++i) {
        n += std::snprintf(text + n, sizeof(text) - n, " %02x", finding.seen[i]);
    }
    return text;
}

std::vector<Finding> Check() {
    Finding found[kMaxFindings];
    int count;
    size_t dropped;
    {
        Locked lock;
        for (Header* h = gQuarantineHead; h != nullptr; h = h->next) {
            if (h->magic != kFreed) {
                // The list runs through the headers: with one overwritten the rest cannot be
                // trusted, so the quarantine is given up (its blocks are never reused).
                Finding finding = {Finding::kBadHeader, h->size, -32, -1, 32, {}, 8, 0};
                std::memcpy(finding.seen, h, 8);
                RecordLocked(finding);
                gQuarantineHead = gQuarantineTail = nullptr;
                gQuarantineBytes = gQuarantineCount = 0;
                break;
            }
            Finding finding = {Finding::kWrittenAfterFree, h->size, 0, 0, 0, {}, 0, h->freedIn};
            if (!HoldsPattern(DataOf(h), 0, h->capacity, &finding)) {
                RecordLocked(finding);
                std::memset(DataOf(h), kPattern, h->capacity);
            }
        }
        count = gFindingCount;
        std::memcpy(found, gFindings, sizeof(Finding) * count);
        dropped = gFindingsDropped;
        gFindingCount = 0;
        gFindingsDropped = 0;
    }
    std::vector<Finding> findings(found, found + count);
    if (dropped != 0) {
        Finding more = {Finding::kWrittenAfterFree, 0, 0, 0, dropped, {}, 0, 0};
        findings.push_back(more);
    }
    return findings;
}

void SetEpoch(uint32_t epoch) {
    gEpoch.store(epoch, std::memory_order_relaxed);
}

void PatchModule(HMODULE module) {
    {
        Locked lock;
        InitialiseLocked();
    }
    if (gBase == nullptr) {
        return;
    }
    for (const Replacement& r : kReplacements) {
        if (void** slot = import_detail::SlotIn(module, "msvcrt.dll", r.name)) {
            import_detail::Store(slot, r.function);
        }
    }
}

void WatchLibrary(HMODULE library) {
    const auto* base = reinterpret_cast<const uint8_t*>(library);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    gLibraryStart = reinterpret_cast<uintptr_t>(base);
    gLibraryEnd = reinterpret_cast<uintptr_t>(base) + nt->OptionalHeader.SizeOfImage;
    ledger::AddUnloadHook(ReportAtUnload);
    PatchModule(library);
}

void Install() {
    PatchModule(GetModuleHandleW(nullptr));
    SetLibraryLoadHook(WatchLibrary);
}

void* AllocateFrom(const void* site, size_t size) {
    return MallocAt(size, site);
}

LiveBlocks LiveLibraryBlocks() {
    LiveBlocks live = {0, 0};
    Locked lock;
    ForEachLibraryBlockLocked([&](const Header* h) {
        ++live.blocks;
        live.bytes += h->size;
    });
    return live;
}

std::vector<Leak> TakeLeaks() {
    // Counted first, then copied under the lock into room made before it: nothing allocates
    // while the lock is held.
    std::vector<Leak> leaks;
    for (;;) {
        size_t room = 0;
        {
            Locked lock;
            ForEachLibraryBlockLocked(
                [&](const Header* h) { room += (h->allocatedIn & kReported) == 0 ? 1 : 0; });
            room += static_cast<size_t>(gUnloadLeakCount);
        }
        leaks.reserve(room + 1);
        Locked lock;
        size_t unreported = static_cast<size_t>(gUnloadLeakCount);
        ForEachLibraryBlockLocked(
            [&](const Header* h) { unreported += (h->allocatedIn & kReported) == 0 ? 1 : 0; });
        if (unreported > leaks.capacity()) {
            continue;  // more came meanwhile
        }
        leaks.assign(gUnloadLeaks, gUnloadLeaks + gUnloadLeakCount);
        gUnloadLeakCount = 0;
        ReportLeaksLocked([&](const Leak& leak) { leaks.push_back(leak); }, false);
        if (gUnloadLeaksDropped != 0) {
            leaks.push_back(Leak{0, 0, 0, 0, true});
            gUnloadLeaksDropped = 0;
        }
        return leaks;
    }
}

std::string Describe(const Leak& leak) {
    char text[160];
    std::snprintf(text, sizeof(text),
                  "checking heap: %s%s left a block of %zu bytes, allocated at ",
                  leak.atUnload ? "at the library's unload, " : "", ledger::DeviceName(leak.device),
                  leak.size);
    return text + symbols::Describe(leak.siteOffset);
}

Stats GetStats() {
    Locked lock;
    InitialiseLocked();
    return Stats{static_cast<size_t>(gEnd - gBase), gQuarantineBytes, kQuarantineLimit, gFallbacks};
}

}  // namespace tb::heap

// The test program's operator new and delete.
void* operator new(size_t size) {
    return tb::heap::NewOrThrow(size, __builtin_return_address(0));
}
void* operator new[](size_t size) {
    return tb::heap::NewOrThrow(size, __builtin_return_address(0));
}
void* operator new(size_t size, const std::nothrow_t&) noexcept {
    return tb::heap::Allocate(size, __builtin_return_address(0));
}
void* operator new[](size_t size, const std::nothrow_t&) noexcept {
    return tb::heap::Allocate(size, __builtin_return_address(0));
}
void operator delete(void* p) noexcept {
    tb::heap::FreeAny(p);
}
void operator delete[](void* p) noexcept {
    tb::heap::FreeAny(p);
}
void operator delete(void* p, size_t) noexcept {
    tb::heap::FreeAny(p);
}
void operator delete[](void* p, size_t) noexcept {
    tb::heap::FreeAny(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
    tb::heap::FreeAny(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
    tb::heap::FreeAny(p);
}
