// The handle ledger: what the loaded library holds of the operating system's objects. Every
// import through which the library opens or closes a handle (events, sections and their views,
// named pipes, completion ports, threads, registry keys, module references) is pointed at a
// recorder of ours when tb::Library loads it (testbench/failing_import.h's slot walk), so the
// ledger sees each handle the library was handed and each close it made, from any thread.
//
// Each handle is marked with the device on whose behalf it was opened: the test monitor names the
// device around every call it makes into it (construction, destruction, map callbacks, register
// and port accesses), and a thread the library starts carries the name of the device whose call
// started it. Handles opened on other threads (callers of the exports, back ends' callbacks)
// belong to no device.
//
// A close the library could not rightly make is a finding: a second close of a handle the ledger
// saw closed, or a close of a handle no recorded call ever handed to the library. Pseudo-handles
// (the current process and thread) and null are left alone. What a device still holds once its
// destructor has returned is a finding too, beyond what testbench/known_leftovers.h allows; so is
// what the library still holds when it is unloaded.
//
// Test equipment only. The state is constant-initialised and trivially destructible, and nothing
// the recorders do allocates: they run on the library's threads, under the loader lock and after
// the test program's statics are gone.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace tb::ledger {

enum class Kind {
    kEvent,
    kSection,
    kView,
    kPipe,
    kPort,
    kThread,
    kRegistryKey,
    kModule,
    kOther,
    kCount
};
constexpr int kKinds = static_cast<int>(Kind::kCount);

// "event", "section", "view", "pipe", "port", "thread", "registry key", "module", "other handle".
const char* KindName(Kind kind);

struct Holdings {
    uint32_t count[kKinds];   // open handles of each kind; for kModule the references held
    uint32_t runningThreads;  // threads the library started that have not ended yet
};

// What the library holds right now, in all.
Holdings Held();
// What it holds of what was opened on behalf of one device (Device::ledgerId), or of none (0).
Holdings HeldBy(uint32_t device);
// One line: "event 2, pipe 1, 1 thread running"; "nothing" when empty.
std::string Describe(const Holdings& holdings);
bool Empty(const Holdings& holdings);

// Double closes, closes of handles the library does not hold, and what a destroyed device or an
// unloaded library left open, since the last call.
std::vector<std::string> TakeFindings();

// Points the library's imports at the recorders and starts watching for its unload. Called by
// tb::Library on every load, before any of the library's code runs.
void Install(HMODULE library);

// Called with nothing held (no lock, no loader lock) once the library has been unloaded, after
// the ledger's own unload check; each hook once per unload. For other equipment (the checking
// heap's leak report).
void AddUnloadHook(void (*hook)());

// The devices, for the test monitor. NewDevice names a device (its record name) and gives its
// ledger id, never 0; a DeviceScope marks what the calling thread opens while it lives as that
// device's. Destroyed is called once the device's destructor has returned: it waits a little
// (a thread may be finishing its exit) for what the device opened to be closed, then records a
// finding for each kind left open beyond the allowance, which it marks as seen.
uint32_t NewDevice(const char* name);
void Constructed(uint32_t device);        // its constructor succeeded: it is live until Destroyed
const char* DeviceName(uint32_t device);  // the record name, or "no device"
void Destroyed(uint32_t device);
// Devices constructed and not yet destroyed.
uint32_t LiveDevices();
// The device the calling thread works for: the innermost DeviceScope, or the device whose call
// started the library thread it is; 0 for none.
uint32_t CurrentDevice();

class DeviceScope {
  public:
    explicit DeviceScope(uint32_t device);
    ~DeviceScope();
    DeviceScope(const DeviceScope&) = delete;
    DeviceScope& operator=(const DeviceScope&) = delete;

  private:
    uint32_t previous_;
};

// The time from now on, as the test runner numbers its tests (the checking heap's epochs).
void SetEpoch(uint32_t epoch);
// Open handles of no device opened since the last call, as findings: called at the end of a test
// during which every device it built was destroyed. A handle reported once is not reported again.
void CheckUnowned();

}  // namespace tb::ledger
