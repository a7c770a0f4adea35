// The fuzzer: a seeded storm of hostile guest and host actions against one device in the test
// monitor, after which the device must still answer its registers and its log must hold nothing
// but its own lines. The same seed replays the same guest sequence.
//
// A device takes part through one file, fuzz_<device>.cpp, that registers a Target: the device's
// record name, its table of weighted guest actions (the shared PCI actions of PciActions() and
// its own, biased towards the fields it reads), the host calls its exports take from threads of
// their own, an acknowledger that ends a host sender's wait, its log formats and its sanity check.
//
// Every guest-side call into the device (register or port access, region placement, construction
// and destruction) goes through Run, which traces it and lets the watchdog see it: a call that
// does not return within a second is a hang. An access violation anywhere is caught by a vectored
// exception handler; both are reported with the seed and the last actions, and the run's process
// ends. Each run therefore belongs in a process of its own (fuzz_main.cpp, tests/fuzz/).
//
// The seed also chooses how the storm ends (Teardown): the device destroyed once it is idle, or
// destroyed with its own work in flight (requests queued, a copy under way, host callers waiting
// on the guest), and then perhaps the library unloaded while the front ends go on. After
// destruction the device's memory is taken away, so that whatever of the library still reaches
// it faults.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "testbench/monitor.h"

namespace fuzz {

// SplitMix64: a few lines, the same output on every build, unlike the standard distributions.
class Rng {
  public:
    explicit Rng(uint64_t seed) : state_(seed) {}
    uint64_t Next() {
        uint64_t z = (state_ += 0x9e3779b97f4a7c15ull);
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        return z ^ (z >> 31);
    }
    uint32_t Next32() { return static_cast<uint32_t>(Next() >> 32); }
    // Uniform in [0, n); 0 for n == 0.
    uint32_t Below(uint32_t n) {
        return static_cast<uint32_t>((static_cast<uint64_t>(Next32()) * n) >> 32);
    }
    bool OneIn(uint32_t n) { return Below(n) == 0; }
    template <typename T, size_t N>
    const T& Pick(const T (&items)[N]) {
        return items[Below(N)];
    }
    // An access size: 1, 2, 4 or 8 bytes, 4 most often.
    unsigned Size();
    // A 32-bit value biased towards the edges: 0, 1, all ones, small counts, single bits, top bit.
    uint32_t Value32();
    uint64_t Value64() { return OneIn(2) ? Value32() : Next(); }

  private:
    uint64_t state_;
};

// Seeds of independent streams (host threads, the parent's choice of seeds) from one seed.
uint64_t MixSeed(uint64_t seed, uint64_t stream);

// The last actions of one thread, kept for a fault report.
struct TraceEntry {
    uint64_t index;
    const char* what;  // a literal naming the action and its three values
    uint64_t a, b, c;
};

class Trace {
  public:
    static constexpr unsigned kDepth = 24;
    void Add(uint64_t index, const char* what, uint64_t a, uint64_t b, uint64_t c);
    // Writes the entries, oldest first, to standard error.
    void Print(const char* title) const;
    void SetEcho(bool echo) { echo_ = echo; }

  private:
    TraceEntry entries_[kDepth] = {};
    std::atomic<uint64_t> count_{0};
    bool echo_ = false;
};

class Run;

// One guest-side action: a name, a weight among the target's actions, and its body.
struct Action {
    const char* name;
    unsigned weight;
    void (*run)(Run& run);
    // False for actions the monitor serialises (region placement): only the first virtual CPU
    // takes them.
    bool everyCpu = true;
};

// A host caller: `threads` threads each call `step` until the storm ends.
class HostRun;
struct HostTask {
    const char* name;
    unsigned threads;
    void (*step)(HostRun& host);
    // Called on the thread when it stops, to release what its steps hold. Optional.
    void (*finish)(HostRun& host) = nullptr;
    // A front end: it reaches the library only through pipes and sections, never through an
    // export, so it goes on after the library has been unloaded.
    bool frontEnd = false;
};

struct Target {
    const char* name;    // name on the fuzzer's command line: "serial", "input", ...
    const char* record;  // the device's record: "orvserial", ...
    bool pci = true;     // a PCI function: every declared region is placed after construction
    std::vector<Action> actions;
    std::vector<HostTask> hosts;
    // Every line the device may log, as its printf formats; checked against each line logged.
    std::vector<const char*> logFormats;
    void AddFormats(const std::vector<const char*>& formats) {
        logFormats.insert(logFormats.end(), formats.begin(), formats.end());
    }
    // A further test of each logged message that its format alone cannot make. Optional.
    bool (*lineAllowed)(const std::string& message) = nullptr;
    // Before construction: registry values, back-end doubles. Optional.
    void (*prepare)(Run& run) = nullptr;
    // Ends the wait of a host sender blocked on the guest's acknowledgement. Optional; called
    // repeatedly while the host threads are being stopped.
    void (*acknowledge)(Run& run) = nullptr;
    // After the storm, the host threads stopped and every region placed afresh: the device still
    // answers as it should. Calls run.Fail for each mismatch.
    void (*sanity)(Run& run) = nullptr;
    // Host threads keep calling while the device is destroyed (their exports must refuse
    // cleanly afterwards). Only for devices whose exports do not wait on the guest.
    bool hostsAcrossDestruct = false;
    // Host threads start before the device is constructed: its exports must refuse cleanly until
    // it exists and be safe while it is being built.
    bool hostsAcrossConstruct = false;
    // In a busy teardown, just before destruction: leaves work of the device's own in flight for
    // the destructor to meet (requests queued, a copy held in its middle). Optional.
    void (*busy)(Run& run) = nullptr;
    // In a busy teardown, once the device's memory has been taken away: goes on as its front ends
    // would (announces frames, lets a held-back thread go on). Optional.
    void (*afterRevoke)(Run& run) = nullptr;
    // Once the storm is over (host threads stopped, the monitor gone): lets go of what the target
    // kept for it (a view of the device's section, a double it found), so that the next storm in
    // the same process meets only what the library itself left. Optional.
    void (*cleanup)() = nullptr;
};

// Registers a target at static initialisation.
struct Registrar {
    explicit Registrar(Target (*make)());
};
const std::vector<Target>& Targets();
const Target* FindTarget(const std::string& name);

// The guest actions every PCI device shares: register accesses in and around the window through
// the monitor and straight to the handlers, region re-placement (also refused by the monitor),
// and writes anywhere in the shared regions.
std::vector<Action> PciActions();
// The log lines of the frame's construction failures, in the plain style.
std::vector<const char*> PciConstructFormats();
// The refusal lines of the input, frame-buffer and sensor devices.
std::vector<const char*> PciRefusalFormats();

// How a run ends; also the run process's exit code.
enum class Outcome : int {
    kPassed = 0,
    kFault = 10,     // an access violation or other fatal exception
    kHang = 11,      // a guest-side call that did not return within a second
    kLog = 12,       // a log line outside the device's formats
    kSanity = 13,    // the device did not answer as it should after the storm
    kHostHang = 14,  // a host caller still blocked although the guest kept acknowledging
    kSetup = 15,     // the device could not be built
    kHeap = 16,      // the checking heap found a block changed after it was freed, or overrun
    // After cycles of storms in one process the library held more than after the first (heap
    // blocks, handles, views, module references, threads).
    kGrew = 17,
};
const char* OutcomeName(Outcome outcome);

// How a storm ends.
enum class Teardown : int {
    kFromSeed = -1,  // chosen by the seed: seed % 3 gives one of the three below
    kQuiet = 0,      // host callers released, then the device destroyed
    kBusy = 1,       // destroyed with its own work in flight and host callers waiting on it
    kUnload = 2,     // kBusy, then the library unloaded while the front ends go on
};
Teardown TeardownOf(uint64_t seed);
const char* TeardownName(Teardown teardown);  // "quiet", "busy", "unload"
bool ParseTeardown(const char* text, Teardown* teardown);

struct Options {
    uint64_t seed = 1;
    uint64_t actions = 10000;  // in all, shared out among the virtual CPUs
    // Guest threads making accesses at once, as the monitor's virtual CPUs do. CPU 0 runs the
    // seed's sequence; each further CPU runs a sequence of its own seeded from it.
    unsigned cpus = 1;
    bool hosts = true;   // false: no host threads, so the whole run replays exactly
    bool trace = false;  // print every guest action as it is made
    // Only these actions of CPU 0, in this order (a subset of a run, for the minimiser).
    std::vector<uint64_t> only;
    // Where a fault or hang report leaves the index of the failing action. Optional.
    std::string failPath;
    // The monitor refuses a step of the construction chosen by the seed, and the storm goes on
    // against what was built (no sanity check: there is no whole device to answer).
    bool brokenConstruction = false;
    // kUnload unloads the library for the rest of the process: one such run a process.
    Teardown teardown = Teardown::kFromSeed;
    // Where the storm keeps the count of guest actions made, for the parent's progress lines
    // (a word in a section the parent reads); it adds to what the word holds. Optional.
    volatile uint64_t* progress = nullptr;
    // This storm is cycle `cycle` (from 0) of `cycles` run one after another in this process,
    // the first with seed `firstSeed`: a replay runs the cycles up to this one.
    unsigned cycle = 0;
    unsigned cycles = 1;
    uint64_t firstSeed = 0;
};

struct Result {
    Outcome outcome = Outcome::kPassed;
    uint64_t actions = 0;
    uint64_t hostCalls = 0;
    uint64_t logLines = 0;
    double seconds = 0;
    std::string failure;  // the first mismatch, for kLog and kSanity; the first finding, kHeap
};

// Runs one storm in this process. Faults and hangs end the process with their exit code after
// the report; every other outcome is returned. Once the storm is over (the device destroyed, the
// library unloaded, the run-on time passed, the monitor gone) the checking heap is checked: a
// finding fails the storm with kHeap.
Result RunTarget(const Target& target, const Options& options);

// `cycles` storms one after another in this process, seeds options.seed, +1, ..., each with a
// monitor of its own; the counts are their sums, and the first failing cycle ends the run with its
// outcome. With more than one cycle, what the library holds once each storm is over (heap blocks
// and bytes, handles by kind, module references, threads) is printed after the first and the last
// cycle, and the run fails with kGrew when anything grew between them.
Result RunCycles(const Target& target, Options options, unsigned cycles);

// The guest's side of one run.
class Run {
  public:
    Run(const Target& target, const Options& options);
    ~Run();
    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // The calling virtual CPU's generator.
    Rng& rng() { return cpu().rng; }
    tb::Monitor& monitor() { return monitor_; }
    tb::Device& device() { return *device_; }
    uint64_t seed() const { return options_.seed; }
    const Options& options() const { return options_; }
    // How this storm ends (never kFromSeed).
    Teardown teardown() const { return teardown_; }
    // Host callers inside a call that may wait on the guest (HostRun::Blocking).
    int hostsInside() const { return hostsInside_.load(); }

    // Register window accesses straight to the handlers, at any guest-physical address.
    int Read(RTGCPHYS address, unsigned cb, uint64_t* value);
    int Write(RTGCPHYS address, unsigned cb, uint64_t value);
    // 4-byte accesses through the monitor at an offset of the window's current place.
    int Read32(uint32_t offset, uint32_t* value);
    int Write32(uint32_t offset, uint32_t value);
    // I/O ports through the monitor, or straight to the device's handlers with any port.
    int PortRead(RTIOPORT port, unsigned cb, uint32_t* value, bool raw = false);
    int PortWrite(RTIOPORT port, unsigned cb, uint32_t value, bool raw = false);
    // Places a region (its map callback) at the address.
    int Place(unsigned region, RTGCPHYS address);
    // Places a region where the monitor would.
    int PlaceFresh(unsigned region);
    RTGCPHYS WindowBase() const { return device_->region(0).address; }
    // An address in or around the register window: mostly its registers, sometimes past its end,
    // below its base, with the high 32 bits set, or anywhere.
    RTGCPHYS AddressAroundWindow();

    // A region's shared RAM, its size (0 when the region has none).
    uint8_t* Shared(unsigned region) const;
    size_t SharedSize(unsigned region) const;
    // A guest store to shared RAM, kept inside the region: the word at offset & ~3.
    void Poke32(unsigned region, size_t offset, uint32_t value);
    void Poke8(unsigned region, size_t offset, uint8_t value);

    // Any other call into the library made on the guest's side, watched for hangs and traced:
    // like a register access it must return within a second.
    template <typename F>
    auto Watched(const char* what, uint64_t a, uint64_t b, uint64_t c, F call) -> decltype(call()) {
        return WatchedFor(kCallLimitMs, what, a, b, c, call);
    }
    // The same with a time limit of its own, for calls whose waits are bounded but long (a
    // destructor that waits up to a second for a thread of the library's).
    template <typename F>
    auto WatchedFor(ULONGLONG limitMs, const char* what, uint64_t a, uint64_t b, uint64_t c, F call)
        -> decltype(call()) {
        Begin(what, a, b, c, limitMs);
        struct End {
            Run* run;
            ~End() { run->Finish(); }
        } end{this};
        return call();
    }
    static constexpr ULONGLONG kCallLimitMs = 1000;
    static constexpr ULONGLONG kLifecycleLimitMs = 10000;  // construction and destruction
    // A traced step that calls nothing (a shared-memory write).
    void Note(const char* what, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0);

    // Keeps an object (a registry scope, a double's driver) until the run ends.
    void Hold(std::shared_ptr<void> object) { held_.push_back(std::move(object)); }

    // Sanity checks: records a mismatch; the first one is the run's failure.
    void Fail(const std::string& what);
    void Expect(bool ok, const char* what) {
        if (!ok) {
            Fail(what);
        }
    }
    void ExpectEq(uint64_t expected, uint64_t actual, const char* what);
    bool failed() const { return !failure_.empty(); }

    // One guest thread: its sequence, its trace and what the watchdog sees of it.
    struct Cpu {
        explicit Cpu(uint64_t seed);
        ~Cpu();
        Cpu(const Cpu&) = delete;
        Cpu& operator=(const Cpu&) = delete;
        uint64_t seed;
        Rng rng;  // reseeded for each action from the seed and the action's index
        Trace trace;
        uint64_t index = 0;  // the current action
        uint8_t* scratch;    // a page of value buffers; the guard page follows it
        std::atomic<ULONGLONG> callStarted{0};  // tick count at the current call; 0: none
        std::atomic<ULONGLONG> callLimit{kCallLimitMs};
        std::atomic<uint64_t> callIndex{0};
        std::atomic<const char*> callWhat{nullptr};
    };

  private:
    friend Result RunTarget(const Target& target, const Options& options);

    // `cycles` storms one after another in this process, seeds options.seed, +1, ..., each with a
    // monitor of its own; the counts are their sums, and the first failing cycle ends the run with
    // its outcome. With more than one cycle, what the library holds once each storm is over (heap
    // blocks and bytes, handles by kind, module references, threads) is printed after the first and
    // the last cycle, and the run fails with kGrew when anything grew between them.
    Result RunCycles(const Target& target, Options options, unsigned cycles);
    friend class HostRun;
    Cpu& cpu();
    void Begin(const char* what, uint64_t a, uint64_t b, uint64_t c, ULONGLONG limitMs);
    void Finish();
    uint8_t* ValueBuffer(unsigned cb);

    const Target& target_;
    Options options_;
    std::vector<std::shared_ptr<void>> held_;  // outlives the monitor, which destroys the device
    tb::Monitor monitor_;
    tb::Device* device_ = nullptr;
    std::vector<std::unique_ptr<Cpu>> cpus_;
    std::string failure_;
    Teardown teardown_;
    std::atomic<int> hostsInside_{0};
};

// The host's side: one per host thread.
class HostRun {
  public:
    HostRun(Run& run, const HostTask& task, uint64_t seed);
    ~HostRun();
    HostRun(const HostRun&) = delete;
    HostRun& operator=(const HostRun&) = delete;
    const HostTask& task() const { return task_; }
    Rng& rng() { return rng_; }
    Run& guest() { return run_; }
    // Traces the call before it is made (a call that faults is the last entry).
    void Note(const char* what, uint64_t a = 0, uint64_t b = 0, uint64_t c = 0);
    // Makes an export call that may wait on the guest (a raise, a send to the guest), counted
    // while it runs: a busy teardown destroys the device while callers wait inside.
    template <typename F>
    auto Blocking(F call) -> decltype(call()) {
        struct Inside {
            std::atomic<int>& count;
            explicit Inside(std::atomic<int>& n) : count(n) { count.fetch_add(1); }
            ~Inside() { count.fetch_sub(1); }
        } inside(run_.hostsInside_);
        return call();
    }
    // A buffer of exactly `bytes` readable bytes (at most a page) that ends against a guard
    // page, filled with random bytes: a callee that reads one byte more faults.
    uint8_t* Buffer(size_t bytes);
    // State of the task's own for this thread, made on first use and kept until the run ends.
    template <typename T>
    T& State() {
        if (!state_) {
            state_ = std::make_shared<T>();
        }
        return *static_cast<T*>(state_.get());
    }
    void DropState() { state_.reset(); }
    uint64_t calls() const { return calls_; }
    uint64_t CountCall() { return ++calls_; }
    Trace& trace() { return trace_; }
    std::atomic<bool> stop{false};

  private:
    friend Result RunTarget(const Target& target, const Options& options);

    // `cycles` storms one after another in this process, seeds options.seed, +1, ..., each with a
    // monitor of its own; the counts are their sums, and the first failing cycle ends the run with
    // its outcome. With more than one cycle, what the library holds once each storm is over (heap
    // blocks and bytes, handles by kind, module references, threads) is printed after the first and
    // the last cycle, and the run fails with kGrew when anything grew between them.
    Result RunCycles(const Target& target, Options options, unsigned cycles);
    Run& run_;
    const HostTask& task_;
    Rng rng_;
    Trace trace_;
    uint64_t calls_ = 0;
    uint8_t* page_ = nullptr;
    std::shared_ptr<void> state_;
};

}  // namespace fuzz

// Registers the target made by `make` (a function returning fuzz::Target).
#define FUZZ_TARGET(make) static const ::fuzz::Registrar fuzz_registrar_##make(make)
