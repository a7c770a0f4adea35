// What the library is known still to leave behind, which the handle ledger (handle_ledger.h) and
// the checking heap's leak report (checking_heap.h) let pass. Each row is narrow: one device (its
// record name, or "no device" for what is opened outside any device's calls), one kind of handle
// (handle_ledger.h's KindName), "thread running" or "heap block", and how many at most, either
// per construction of the device or once in the life of the test process. Anything else left
// open or allocated is a finding.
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
    // Null, or the library's export inside whose code the handle must have been opened: a row
    // of "no device" names where, since no device does.
    const char* within = nullptr;
};

inline constexpr KnownLeftover kKnownLeftovers[] = {
    // The devices' leftovers, until their fixes are merged.
    {"orvaudio", "event", 3, LeftoverScope::kConstruction},
    {"orvaudio", "module", 1, LeftoverScope::kConstruction},
    {"orvsensor", "event", 2, LeftoverScope::kConstruction},
    {"orvsensor", "heap block", 3, LeftoverScope::kConstruction},
    {"orvcamera", "event", 2, LeftoverScope::kConstruction},
    {"orvcamera", "view", 1, LeftoverScope::kConstruction},
    {"orvcamera", "pipe", 2, LeftoverScope::kConstruction},
    {"orvcamera", "port", 2, LeftoverScope::kConstruction},
    {"orvcamera", "thread", 1, LeftoverScope::kConstruction},
    {"orvpgaipc", "module", 1, LeftoverScope::kConstruction},

    // Kept for the life of the process by design.
    // The GL pipe's acknowledge event is made by the first construction and shared by every
    // later one.
    {"orvpgaipc", "event", 1, LeftoverScope::kProcess},
    // The threads runtime's condition for function-local statics (two semaphores), made when the
    // first such static is initialised: the video manager's instance.
    {"orvvideo", "other handle", 2, LeftoverScope::kProcess},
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
