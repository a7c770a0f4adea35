// What the library is known still to leave behind, which the handle ledger (handle_ledger.h) and
// the checking heap's leak report (checking_heap.h) let pass. Each row is narrow: one device (its
// record name, "no device" for what is opened outside any device's calls, or "*" for whichever
// device's call happens to do it first), one kind of handle (handle_ledger.h's KindName),
// "thread running" or "heap block", how many at most, either per construction of the device or
// once in the life of the test process, and for the once-only rows the library's function that
// must have opened or allocated it (library_symbols.h). Anything else left open or allocated is a
// finding.
//
// The per-construction rows list what the devices still leave when they are destroyed; each goes
// once its device's fix is merged, and the table ends empty of them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tb {

enum class LeftoverScope {
    kConstruction,  // at most `count` per construction of the device
    kProcess,       // at most `count` in all, once, for the life of the process
};

struct KnownLeftover {
    const char* device;
    const char* what;
    uint32_t count;
    LeftoverScope scope;
    // Null, or the library's function inside whose code it must have been opened or allocated.
    const char* within = nullptr;
};

inline constexpr KnownLeftover kKnownLeftovers[] = {
    // The devices' leftovers, until their fixes are merged.
    {"orvaudio", "event", 3, LeftoverScope::kConstruction},
    {"orvaudio", "module", 1, LeftoverScope::kConstruction},
    {"orvsensor", "event", 2, LeftoverScope::kConstruction},
    // Its queue (three blocks) and the records still in it, at most the queue's bound of 4096.
    {"orvsensor", "heap block", 4099, LeftoverScope::kConstruction},
    {"orvcamera", "event", 2, LeftoverScope::kConstruction},
    {"orvcamera", "view", 1, LeftoverScope::kConstruction},
    {"orvcamera", "pipe", 2, LeftoverScope::kConstruction},
    {"orvcamera", "port", 2, LeftoverScope::kConstruction},
    {"orvcamera", "thread", 1, LeftoverScope::kConstruction},
    {"orvcamera", "heap block", 8, LeftoverScope::kConstruction},
    {"orvpgaipc", "module", 1, LeftoverScope::kConstruction},

    // Kept for the life of the process by design.
    // The GL pipe's acknowledge event is made by the first construction and shared by every
    // later one.
    {"orvpgaipc", "event", 1, LeftoverScope::kProcess, "PgaInterruptAttach"},
    // The threads runtime's own statics, made by whichever call first needs them: the condition
    // of function-local statics (two semaphores and its record), thread-local storage's keys and
    // values, lazily made locks.
    {"*", "other handle", 2, LeftoverScope::kProcess, "pthread_cond_init"},
    {"*", "heap block", 2, LeftoverScope::kProcess, "pthread_cond_init"},
    {"*", "heap block", 4, LeftoverScope::kProcess, "__emutls_get_address"},
    {"*", "heap block", 2, LeftoverScope::kProcess, "pthread_key_create"},
    {"*", "heap block", 4, LeftoverScope::kProcess, "pthread_setspecific"},
    {"*", "heap block", 2, LeftoverScope::kProcess, "pthread_rwlock_init"},
    {"*", "heap block", 4, LeftoverScope::kProcess, "mutex_impl_init"},
    // OrvTarnDevicesInit's event: the newest is kept; one made before it is dropped open at each
    // further call (the library-export tests call it three times).
    {"no device", "event", 3, LeftoverScope::kProcess, "OrvTarnDevicesInit"},
};
inline constexpr size_t kKnownLeftoverRows = sizeof(kKnownLeftovers) / sizeof(kKnownLeftovers[0]);

// How many of `what` the device may leave within one scope.
inline uint32_t AllowedLeftover(const char* device, const char* what, LeftoverScope scope) {
    uint32_t allowed = 0;
    for (const KnownLeftover& row : kKnownLeftovers) {
        if (row.scope == scope && row.within == nullptr && std::strcmp(row.device, device) == 0 &&
            std::strcmp(row.what, what) == 0) {
            allowed += row.count;
        }
    }
    return allowed;
}

// What is left of the process's allowance of `what` for the device (opened within the export
// named, or anywhere for null): the rows' counts less what earlier checks took. Take() records
// what a check let pass. Not thread-safe: each caller keeps it under its own lock.
class ProcessAllowance {
  public:
    uint32_t Left(const char* device, const char* what, const char* within = nullptr) const {
        uint32_t left = 0;
        for (size_t i = 0; i < kKnownLeftoverRows; ++i) {
            if (Matches(i, device, what, within)) {
                left += kKnownLeftovers[i].count - used_[i];
            }
        }
        return left;
    }
    void Take(const char* device, const char* what, uint32_t count, const char* within = nullptr) {
        for (size_t i = 0; i < kKnownLeftoverRows && count != 0; ++i) {
            if (Matches(i, device, what, within)) {
                const uint32_t take = count < kKnownLeftovers[i].count - used_[i]
                                          ? count
                                          : kKnownLeftovers[i].count - used_[i];
                used_[i] += take;
                count -= take;
            }
        }
    }

  private:
    static bool Matches(size_t i, const char* device, const char* what, const char* within) {
        const KnownLeftover& row = kKnownLeftovers[i];
        return row.scope == LeftoverScope::kProcess && std::strcmp(row.device, device) == 0 &&
               std::strcmp(row.what, what) == 0 &&
               (row.within == nullptr ? within == nullptr
                                      : within != nullptr && std::strcmp(row.within, within) == 0);
    }
    uint32_t used_[kKnownLeftoverRows] = {};
};

}  // namespace tb
