#include "testbench/fuzz/fuzz.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "testbench/checking_heap.h"
#include "testbench/fuzz/holdings.h"
#include "testbench/fuzz/log_match.h"
#include "testbench/release_log.h"

namespace fuzz {

namespace {

constexpr size_t kPage = 0x1000;
constexpr ULONGLONG kHostStopMs = 10000;      // host callers must end within this once told to
constexpr uint64_t kLogCheckInterval = 4096;  // actions between two checks of the log
// A busy teardown waits at most this long for a host caller to be inside a waiting call.
constexpr ULONGLONG kHostsInsideMs = 500;
// After an unload, how long the front ends go on before the run ends.
constexpr DWORD kAfterUnloadMs = 300;

// A page of read-write memory followed by an inaccessible one; returns the first page.
uint8_t* AllocateGuardedPage() {
    uint8_t* base = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (base == nullptr) {
        std::fprintf(stderr, "fuzz: cannot allocate a guarded page (error %lu)\n", GetLastError());
        std::exit(static_cast<int>(Outcome::kSetup));
    }
    DWORD old = 0;
    VirtualProtect(base + kPage, kPage, PAGE_NOACCESS, &old);
    return base;
}

// ---------------------------------------------------------------------------------------------
// What the watchdog and the exception handler report about. One run per process at a time.

struct Watch {
    const Target* target = nullptr;
    Options options;
    const std::vector<std::unique_ptr<Run::Cpu>>* cpus = nullptr;
    std::vector<std::unique_ptr<HostRun>>* hosts = nullptr;
    volatile LONG reporting = 0;
};
Watch g_watch;

// The virtual CPU of this thread; null on other threads.
thread_local Run::Cpu* t_cpu = nullptr;

// ", cycle c of n" in a run of cycles, else nothing.
std::string CycleNote(const Options& options) {
    return options.cycles > 1 ? ", cycle " + std::to_string(options.cycle + 1) + " of " +
                                    std::to_string(options.cycles)
                              : std::string();
}

// The guest's sequence for a seed is the same whatever the run's length, so the run up to the
// failing action replays it; host threads and further CPUs add timing of their own (--no-host
// and --cpus 1 leave them out).
void PrintReplay(uint64_t index) {
    const Options& options = g_watch.options;
    const uint64_t cpus = options.cpus;
    const uint64_t upTo = (index + 1) * cpus;
    // In a run of cycles every cycle before this one runs whole: what they left is part of it.
    const uint64_t actions = upTo < options.actions && options.cycles <= 1 ? upTo : options.actions;
    const Teardown teardown = options.teardown;
    char cycles[48] = "";
    if (options.cycles > 1) {
        std::snprintf(cycles, sizeof(cycles), " --cycles %u", options.cycle + 1);
    }
    std::fprintf(stderr,
                 "fuzz: replay with: make fuzz FUZZ_ARGS=\"--device %s --seed 0x%016" PRIx64
                 "%s --actions %" PRIu64 " --cpus %u%s%s%s%s\"\n",
                 g_watch.target->name, options.cycles > 1 ? options.firstSeed : options.seed,
                 cycles, actions, options.cpus, options.hosts ? "" : " --no-host",
                 options.brokenConstruction ? " --broken" : "",
                 teardown == Teardown::kFromSeed ? "" : " --teardown ",
                 teardown == Teardown::kFromSeed ? "" : TeardownName(teardown));
}

void PrintTraces() {
    if (g_watch.cpus != nullptr) {
        for (size_t i = 0; i < g_watch.cpus->size(); ++i) {
            char title[64];
            std::snprintf(title, sizeof(title), "last actions of guest CPU %u",
                          static_cast<unsigned>(i));
            (*g_watch.cpus)[i]->trace.Print(title);
        }
    }
    if (g_watch.hosts != nullptr) {
        for (const auto& host : *g_watch.hosts) {
            host->trace().Print(host->task().name);
        }
    }
}

// Writes the report once and ends the process; a second thread that faults meanwhile waits.
// `cpu` is the guest CPU concerned, null for a host thread.
[[noreturn]] void ReportAndExit(Outcome outcome, const char* headline, const Run::Cpu* cpu) {
    if (InterlockedExchange(&g_watch.reporting, 1) != 0) {
        for (;;) {
            Sleep(INFINITE);
        }
    }
    const uint64_t index = cpu != nullptr ? cpu->index : (*g_watch.cpus)[0]->index;
    // The failing action for the minimiser, before anything else can go wrong.
    if (!g_watch.options.failPath.empty()) {
        if (FILE* file = std::fopen(g_watch.options.failPath.c_str(), "w")) {
            std::fprintf(file, "%" PRIu64 "\n", index);
            std::fclose(file);
        }
    }
    std::fprintf(stderr, "fuzz: %s in %s, seed 0x%016" PRIx64 "%s, %s %" PRIu64 ": %s\n",
                 OutcomeName(outcome), g_watch.target ? g_watch.target->record : "?",
                 g_watch.options.seed, CycleNote(g_watch.options).c_str(),
                 cpu != nullptr ? "at guest action" : "on a host or library thread, guest at",
                 index, headline);
    PrintTraces();
    PrintReplay(index);
    std::fflush(stderr);
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), static_cast<UINT>(outcome));
    for (;;) {
        Sleep(INFINITE);
    }
}

bool IsFatal(DWORD code) {
    switch (code) {
        case EXCEPTION_ACCESS_VIOLATION:
        case EXCEPTION_ARRAY_BOUNDS_EXCEEDED:
        case EXCEPTION_DATATYPE_MISALIGNMENT:
        case EXCEPTION_ILLEGAL_INSTRUCTION:
        case EXCEPTION_IN_PAGE_ERROR:
        case EXCEPTION_INT_DIVIDE_BY_ZERO:
        case EXCEPTION_PRIV_INSTRUCTION:
        case EXCEPTION_STACK_OVERFLOW:
        case 0xC0000409u:  // fast fail, stack buffer overrun
        case 0xC0000374u:  // heap corruption
            return true;
        default:
            return false;
    }
}

LONG CALLBACK OnException(EXCEPTION_POINTERS* info) {
    const EXCEPTION_RECORD& record = *info->ExceptionRecord;
    if (!IsFatal(record.ExceptionCode)) {
        return EXCEPTION_CONTINUE_SEARCH;
    }
    // Where it happened: the module and the offset in it, for addr2line.
    char module[MAX_PATH] = "?";
    HMODULE handle = nullptr;
    if (GetModuleHandleExA(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            static_cast<const char*>(record.ExceptionAddress), &handle)) {
        GetModuleFileNameA(handle, module, sizeof(module));
    }
    const uintptr_t offset =
        reinterpret_cast<uintptr_t>(record.ExceptionAddress) - reinterpret_cast<uintptr_t>(handle);
    char headline[MAX_PATH + 200];
    if (record.ExceptionCode == EXCEPTION_ACCESS_VIOLATION && record.NumberParameters >= 2) {
        std::snprintf(
            headline, sizeof(headline), "access violation (%s of %p) at %p, %s+0x%x, thread %lu",
            record.ExceptionInformation[0] == 0   ? "read"
            : record.ExceptionInformation[0] == 1 ? "write"
                                                  : "execution",
            reinterpret_cast<void*>(record.ExceptionInformation[1]), record.ExceptionAddress,
            module, static_cast<unsigned>(offset), GetCurrentThreadId());
    } else {
        std::snprintf(headline, sizeof(headline), "exception 0x%08lx at %p, %s+0x%x, thread %lu",
                      record.ExceptionCode, record.ExceptionAddress, module,
                      static_cast<unsigned>(offset), GetCurrentThreadId());
    }
    ReportAndExit(Outcome::kFault, headline, t_cpu);
}

// Flags a guest-side call that has been running for longer than a second.
class Watchdog {
  public:
    Watchdog() : stop_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
        thread_ = std::thread([this] { Loop(); });
    }
    ~Watchdog() {
        SetEvent(stop_);
        thread_.join();
        CloseHandle(stop_);
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

  private:
    void Loop() {
        while (WaitForSingleObject(stop_, 50) == WAIT_TIMEOUT) {
            for (const auto& cpu : *g_watch.cpus) {
                const ULONGLONG started = cpu->callStarted.load();
                const ULONGLONG limit = cpu->callLimit.load();
                if (started != 0 && GetTickCount64() - started > limit) {
                    char headline[200];
                    std::snprintf(headline, sizeof(headline), "%s did not return within %u ms",
                                  cpu->callWhat.load(), static_cast<unsigned>(limit));
                    ReportAndExit(Outcome::kHang, headline, cpu.get());
                }
            }
        }
    }
    HANDLE stop_;
    std::thread thread_;
};

std::vector<Target>& MutableTargets() {
    static std::vector<Target> targets;
    return targets;
}

// Picks an action by weight.
class ActionTable {
  public:
    explicit ActionTable(const std::vector<Action>& actions) : actions_(actions) {
        for (const Action& action : actions_) {
            total_ += action.weight;
            cumulative_.push_back(total_);
        }
    }
    const Action& Choose(Rng& rng) const {
        const uint32_t pick = rng.Below(total_);
        size_t lo = 0;
        size_t hi = cumulative_.size() - 1;
        while (lo < hi) {
            const size_t mid = (lo + hi) / 2;
            if (pick < cumulative_[mid]) {
                hi = mid;
            } else {
                lo = mid + 1;
            }
        }
        return actions_[lo];
    }

  private:
    const std::vector<Action>& actions_;
    std::vector<uint32_t> cumulative_;
    uint32_t total_ = 0;
};

// The host threads of one run.
class HostThreads {
  public:
    HostThreads(Run& run, const Target& target, uint64_t seed, uint64_t generation,
                std::vector<std::unique_ptr<HostRun>>* hosts)
        : hosts_(hosts) {
        uint64_t stream = generation * 1000;
        for (const HostTask& task : target.hosts) {
            for (unsigned i = 0; i < task.threads; ++i) {
                hosts_->push_back(
                    std::unique_ptr<HostRun>(new HostRun(run, task, MixSeed(seed, ++stream))));
            }
        }
        first_ = hosts_->size() - CountNew(target);
        ended_.reset(new std::atomic<bool>[hosts_->size() - first_]);
        for (size_t i = first_; i < hosts_->size(); ++i) {
            HostRun* host = (*hosts_)[i].get();
            std::atomic<bool>* ended = &ended_[i - first_];
            ended->store(false);
            threads_.emplace_back([host, ended] {
                while (!host->stop.load(std::memory_order_relaxed)) {
                    host->task().step(*host);
                    // Leave the guest's thread room on a shared machine.
                    if ((host->CountCall() & 15) == 0) {
                        Sleep(1);
                    }
                }
                if (host->task().finish != nullptr) {
                    host->task().finish(*host);
                }
                ended->store(true);
            });
        }
    }
    // Tells the threads to stop (all of them, or those that call exports: the front ends go on)
    // and waits, acknowledging meanwhile so that a sender blocked on the guest returns. False
    // when a thread is still blocked after the time limit.
    bool Stop(Run& run, void (*acknowledge)(Run&), bool frontEndsToo = true) {
        std::vector<size_t> told;
        for (size_t i = first_; i < hosts_->size(); ++i) {
            HostRun& host = *(*hosts_)[i];
            if ((frontEndsToo || !host.task().frontEnd) && threads_[i - first_].joinable()) {
                host.stop.store(true);
                told.push_back(i);
            }
        }
        const ULONGLONG start = GetTickCount64();
        for (;;) {
            bool all = true;
            for (size_t i : told) {
                all = all && ended_[i - first_].load();
            }
            if (all) {
                break;
            }
            if (GetTickCount64() - start > kHostStopMs) {
                return false;
            }
            if (acknowledge != nullptr) {
                acknowledge(run);
            }
            Sleep(1);
        }
        for (size_t i : told) {
            threads_[i - first_].join();
        }
        return true;
    }
    ~HostThreads() {
        for (std::thread& thread : threads_) {
            if (thread.joinable()) {
                thread.detach();  // only after a failed Stop; the process is about to end
            }
        }
    }
    uint64_t Calls() const {
        uint64_t calls = 0;
        for (size_t i = first_; i < hosts_->size(); ++i) {
            calls += (*hosts_)[i]->calls();
        }
        return calls;
    }

  private:
    static size_t CountNew(const Target& target) {
        size_t n = 0;
        for (const HostTask& task : target.hosts) {
            n += task.threads;
        }
        return n;
    }
    std::vector<std::unique_ptr<HostRun>>* hosts_;
    size_t first_ = 0;
    std::vector<std::thread> threads_;
    std::unique_ptr<std::atomic<bool>[]> ended_;
};

const char kLogPrefixFormat[] = "orvdevices: %s\n";
const char kLogPrefix[] = "orvdevices: ";

// Checks the lines logged since the last check; false (with the line in failure) at the first
// line that is not one of the device's.
bool CheckLog(const Target& target, Result* result) {
    for (const tb::LogRecord& record : tb::LogTake()) {
        ++result->logLines;
        if (!result->failure.empty()) {
            continue;
        }
        std::string text = record.text;
        const bool framed = record.format == kLogPrefixFormat &&
                            text.compare(0, sizeof(kLogPrefix) - 1, kLogPrefix) == 0 &&
                            !text.empty() && text.back() == '\n';
        if (framed) {
            text = text.substr(sizeof(kLogPrefix) - 1, text.size() - sizeof(kLogPrefix));
        }
        if (!framed || !MatchesAnyFormat(target.logFormats, text) ||
            (target.lineAllowed != nullptr && !target.lineAllowed(text))) {
            result->failure = "log line outside the device's formats: \"" + record.text +
                              "\" (logger format \"" + record.format + "\")";
        }
    }
    return result->failure.empty();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Random values

unsigned Rng::Size() {
    static const unsigned kSizes[] = {4, 4, 4, 4, 1, 2, 8};
    return Pick(kSizes);
}

uint32_t Rng::Value32() {
    switch (Below(10)) {
        case 0:
            return 0;
        case 1:
            return 1;
        case 2:
            return 0xFFFFFFFFu;
        case 3:
            return Below(512);
        case 4:
            return 1u << Below(32);
        case 5:
            return 0x80000000u | Below(16);
        case 6:
            return 0u - Below(512);
        default:
            return Next32();
    }
}

uint64_t MixSeed(uint64_t seed, uint64_t stream) {
    Rng rng(seed ^ (stream * 0xd1342543de82ef95ull));
    rng.Next();
    return rng.Next();
}

// ---------------------------------------------------------------------------------------------
// Trace

void Trace::Add(uint64_t index, const char* what, uint64_t a, uint64_t b, uint64_t c) {
    const uint64_t n = count_.load(std::memory_order_relaxed);
    entries_[n % kDepth] = TraceEntry{index, what, a, b, c};
    count_.store(n + 1, std::memory_order_release);
    if (echo_) {
        std::fprintf(stderr, "fuzz: %8" PRIu64 " %s 0x%" PRIx64 " 0x%" PRIx64 " 0x%" PRIx64 "\n",
                     index, what, a, b, c);
    }
}

void Trace::Print(const char* title) const {
    const uint64_t n = count_.load(std::memory_order_acquire);
    std::fprintf(stderr, "fuzz: %s (%" PRIu64 " in all), oldest first:\n", title, n);
    for (uint64_t i = n > kDepth ? n - kDepth : 0; i < n; ++i) {
        const TraceEntry& e = entries_[i % kDepth];
        std::fprintf(stderr,
                     "fuzz:   #%-8" PRIu64 " %s 0x%" PRIx64 " 0x%" PRIx64 " 0x%" PRIx64 "\n",
                     e.index, e.what ? e.what : "?", e.a, e.b, e.c);
    }
}

// ---------------------------------------------------------------------------------------------
// Targets

Registrar::Registrar(Target (*make)()) {
    MutableTargets().push_back(make());
}

const std::vector<Target>& Targets() {
    // In name order, whatever order the linker ran the registrations in.
    static const bool sorted = [] {
        std::vector<Target>& targets = MutableTargets();
        std::sort(targets.begin(), targets.end(),
                  [](const Target& a, const Target& b) { return std::strcmp(a.name, b.name) < 0; });
        return true;
    }();
    (void)sorted;
    return MutableTargets();
}

const Target* FindTarget(const std::string& name) {
    for (const Target& target : Targets()) {
        if (name == target.name || name == target.record) {
            return &target;
        }
    }
    return nullptr;
}

Teardown TeardownOf(uint64_t seed) {
    return static_cast<Teardown>(seed % 3);
}

const char* TeardownName(Teardown teardown) {
    switch (teardown) {
        case Teardown::kFromSeed:
            return "from seed";
        case Teardown::kQuiet:
            return "quiet";
        case Teardown::kBusy:
            return "busy";
        case Teardown::kUnload:
            return "unload";
    }
    return "?";
}

bool ParseTeardown(const char* text, Teardown* teardown) {
    for (Teardown t : {Teardown::kQuiet, Teardown::kBusy, Teardown::kUnload}) {
        if (std::strcmp(text, TeardownName(t)) == 0) {
            *teardown = t;
            return true;
        }
    }
    return false;
}

const char* OutcomeName(Outcome outcome) {
    switch (outcome) {
        case Outcome::kPassed:
            return "passed";
        case Outcome::kFault:
            return "FAULT";
        case Outcome::kHang:
            return "HANG";
        case Outcome::kLog:
            return "FOREIGN LOG LINE";
        case Outcome::kSanity:
            return "SANITY FAILURE";
        case Outcome::kHostHang:
            return "HOST HANG";
        case Outcome::kSetup:
            return "SETUP FAILURE";
        case Outcome::kHeap:
            return "HEAP DAMAGE";
        case Outcome::kGrew:
            return "GROWTH";
    }
    return "?";
}

// ---------------------------------------------------------------------------------------------
// Run

Run::Cpu::Cpu(uint64_t seed) : seed(seed), rng(seed), scratch(AllocateGuardedPage()) {}

Run::Cpu::~Cpu() {
    VirtualFree(scratch, 0, MEM_RELEASE);
}

Run::Run(const Target& target, const Options& options)
    : target_(target),
      options_(options),
      teardown_(options.teardown == Teardown::kFromSeed ? TeardownOf(options.seed)
                                                        : options.teardown) {
    // In a run of cycles the library stays loaded for the next one: an unload ending is a busy
    // one there.
    if (options.cycles > 1 && teardown_ == Teardown::kUnload) {
        teardown_ = Teardown::kBusy;
    }
    const unsigned cpus = options.cpus == 0 ? 1 : options.cpus;
    for (unsigned i = 0; i < cpus; ++i) {
        cpus_.push_back(
            std::unique_ptr<Cpu>(new Cpu(i == 0 ? options.seed : MixSeed(options.seed, 100 + i))));
        cpus_.back()->trace.SetEcho(options.trace);
    }
}

Run::~Run() = default;

Run::Cpu& Run::cpu() {
    return t_cpu != nullptr ? *t_cpu : *cpus_[0];
}

void Run::Begin(const char* what, uint64_t a, uint64_t b, uint64_t c, ULONGLONG limitMs) {
    Cpu& self = cpu();
    self.trace.Add(self.index, what, a, b, c);
    self.callIndex.store(self.index, std::memory_order_relaxed);
    self.callWhat.store(what, std::memory_order_relaxed);
    self.callLimit.store(limitMs, std::memory_order_relaxed);
    self.callStarted.store(GetTickCount64(), std::memory_order_release);
}

void Run::Finish() {
    cpu().callStarted.store(0, std::memory_order_release);
}

void Run::Note(const char* what, uint64_t a, uint64_t b, uint64_t c) {
    Cpu& self = cpu();
    self.trace.Add(self.index, what, a, b, c);
}

// The value of an access ends against the guard page: a handler that touches one byte more than
// the access's size faults.
uint8_t* Run::ValueBuffer(unsigned cb) {
    return cpu().scratch + kPage - (cb <= 16 ? cb : 16);
}

int Run::Read(RTGCPHYS address, unsigned cb, uint64_t* value) {
    uint8_t* buffer = ValueBuffer(cb);
    std::memset(buffer, 0xA5, cb);
    const int status = Watched("mmio read (address, size)", address, cb, 0,
                               [&] { return device_->RawRead(address, buffer, cb); });
    uint64_t result = 0;
    std::memcpy(&result, buffer, cb < 8 ? cb : 8);
    if (value != nullptr) {
        *value = result;
    }
    return status;
}

int Run::Write(RTGCPHYS address, unsigned cb, uint64_t value) {
    uint8_t* buffer = ValueBuffer(cb);
    std::memcpy(buffer, &value, cb < 8 ? cb : 8);
    return Watched("mmio write (address, size, value)", address, cb, value,
                   [&] { return device_->RawWrite(address, buffer, cb); });
}

int Run::Read32(uint32_t offset, uint32_t* value) {
    uint8_t* buffer = ValueBuffer(4);
    std::memset(buffer, 0xA5, 4);
    const RTGCPHYS address = WindowBase() + offset;
    const int status = Watched("window read (offset)", offset, 0, 0,
                               [&] { return monitor_.MmioRead(address, buffer, 4); });
    if (value != nullptr) {
        std::memcpy(value, buffer, 4);
    }
    return status;
}

int Run::Write32(uint32_t offset, uint32_t value) {
    uint8_t* buffer = ValueBuffer(4);
    std::memcpy(buffer, &value, 4);
    const RTGCPHYS address = WindowBase() + offset;
    return Watched("window write (offset, value)", offset, value, 0,
                   [&] { return monitor_.MmioWrite(address, buffer, 4); });
}

int Run::PortRead(RTIOPORT port, unsigned cb, uint32_t* value, bool raw) {
    // The handler's result is a 32-bit word that ends against the guard page.
    uint32_t* word = reinterpret_cast<uint32_t*>(ValueBuffer(4));
    *word = 0xA5A5A5A5u;
    const int status =
        Watched(raw ? "port in, raw (port, size)" : "port in (port, size)", port, cb, 0, [&] {
            return raw ? device_->RawPortRead(port, word, cb) : monitor_.PortRead(port, word, cb);
        });
    if (value != nullptr) {
        *value = *word;
    }
    return status;
}

int Run::PortWrite(RTIOPORT port, unsigned cb, uint32_t value, bool raw) {
    return Watched(raw ? "port out, raw (port, size, value)" : "port out (port, size, value)", port,
                   cb, value, [&] {
                       return raw ? device_->RawPortWrite(port, value, cb)
                                  : monitor_.PortWrite(port, value, cb);
                   });
}

int Run::Place(unsigned region, RTGCPHYS address) {
    return Watched("place (region, address)", region, address, 0,
                   [&] { return device_->Place(region, address); });
}

int Run::PlaceFresh(unsigned region) {
    // Naturally aligned, below 4 GiB as a 32-bit BAR is, never where it was.
    RTGCPHYS size = kPage;
    while (size < device_->region(region).size) {
        size <<= 1;
    }
    RTGCPHYS address = 0;
    do {
        address =
            (0x80000000ull + static_cast<RTGCPHYS>(rng().Next32() & 0x3FFFFFFFu)) & ~(size - 1);
    } while (address == device_->region(region).address || address == 0);
    return Place(region, address);
}

RTGCPHYS Run::AddressAroundWindow() {
    const RTGCPHYS base = WindowBase();
    switch (rng().Below(16)) {
        case 0:
            return base + rng().Below(0x40);  // any alignment inside the window
        case 1:
            return base + 0x40 + rng().Below(0x1000);  // past its end
        case 2:
            return base - 1 - rng().Below(0x1000);  // below its base: a huge offset
        case 3:                                     // the high 32 bits set
            return base + ((static_cast<RTGCPHYS>(rng().Next32()) | 1) << 32) + 4 * rng().Below(16);
        case 4:
            return rng().Next();
        case 5: {
            static const RTGCPHYS kEdges[] = {0, ~0ull, 0xFFFFFFFFull, 0x100000000ull,
                                              0x7FFFFFFFFFFFFFFFull};
            return rng().Pick(kEdges);
        }
        default:
            return base + 4 * rng().Below(16);
    }
}

uint8_t* Run::Shared(unsigned region) const {
    return region < 6 ? device_->Shared(region) : nullptr;
}

size_t Run::SharedSize(unsigned region) const {
    if (region >= 6 || device_->Shared(region) == nullptr) {
        return 0;
    }
    return static_cast<size_t>(device_->region(region).ramSize);
}

void Run::Poke32(unsigned region, size_t offset, uint32_t value) {
    const size_t size = SharedSize(region);
    if (size < 4) {
        return;
    }
    offset = (offset % (size - 3)) & ~static_cast<size_t>(3);
    Note("shared store32 (region, offset, value)", region, offset, value);
    __atomic_store_n(reinterpret_cast<uint32_t*>(Shared(region) + offset), value, __ATOMIC_RELEASE);
}

void Run::Poke8(unsigned region, size_t offset, uint8_t value) {
    const size_t size = SharedSize(region);
    if (size == 0) {
        return;
    }
    offset %= size;
    Note("shared store8 (region, offset, value)", region, offset, value);
    __atomic_store_n(Shared(region) + offset, value, __ATOMIC_RELEASE);
}

void Run::Fail(const std::string& what) {
    if (failure_.empty()) {
        failure_ = what;
    }
}

void Run::ExpectEq(uint64_t expected, uint64_t actual, const char* what) {
    if (expected != actual) {
        char text[300];
        std::snprintf(text, sizeof(text), "%s: expected 0x%" PRIx64 ", got 0x%" PRIx64, what,
                      expected, actual);
        Fail(text);
    }
}

// ---------------------------------------------------------------------------------------------
// HostRun

HostRun::HostRun(Run& run, const HostTask& task, uint64_t seed)
    : run_(run), task_(task), rng_(seed), page_(AllocateGuardedPage()) {}

HostRun::~HostRun() {
    VirtualFree(page_, 0, MEM_RELEASE);
}

void HostRun::Note(const char* what, uint64_t a, uint64_t b, uint64_t c) {
    trace_.Add(calls_, what, a, b, c);
}

uint8_t* HostRun::Buffer(size_t bytes) {
    if (bytes > kPage) {
        bytes = kPage;
    }
    uint8_t* buffer = page_ + kPage - bytes;
    for (size_t i = 0; i < bytes; i += 8) {
        const uint64_t random = rng().Next();
        std::memcpy(buffer + i, &random, bytes - i < 8 ? bytes - i : 8);
    }
    return buffer;
}

// ---------------------------------------------------------------------------------------------
// One storm

Result RunTarget(const Target& target, const Options& options) {
    Result result;
    std::vector<std::unique_ptr<HostRun>> hosts;
    std::unique_ptr<Run> owner(new Run(target, options));
    Run& run = *owner;
    g_watch.target = &target;
    g_watch.options = options;
    g_watch.cpus = &run.cpus_;
    g_watch.hosts = &hosts;
    PVOID handler = AddVectoredExceptionHandler(1, OnException);
    std::unique_ptr<Watchdog> watchdog(new Watchdog);

    // The line level only: a million actions keep no history.
    run.monitor_.SetIrqRecording(tb::IrqRecording::kCountOnly);
    run.monitor_.Register();
    tb::LogTake();  // the registration lines are not the device's
    if (target.prepare != nullptr) {
        target.prepare(run);
    }
    const LARGE_INTEGER started = [] {
        LARGE_INTEGER t;
        QueryPerformanceCounter(&t);
        return t;
    }();
    if (options.brokenConstruction) {
        // The monitor refuses one step of the construction: the guest and the host go on with
        // whatever was built, as they would with a device whose constructor failed part way.
        static const tb::Op kSteps[] = {tb::Op::PCIRegister, tb::Op::MMIO2Register,
                                        tb::Op::PCIIORegionRegister, tb::Op::IOPortRegister};
        Rng& rng = run.cpus_[0]->rng;
        const tb::Op op = rng.Pick(kSteps);
        const int nth = 1 + static_cast<int>(rng.Below(3));
        const int status = -2 - static_cast<int>(rng.Below(100));
        run.Note("refuse construction step (helper, nth call, status)", static_cast<uint64_t>(op),
                 static_cast<uint64_t>(nth), static_cast<uint32_t>(status));
        run.monitor_.FailCall(op, nth, status);
    }
    std::unique_ptr<HostThreads> threads;
    auto startHosts = [&] {
        if (options.hosts && !target.hosts.empty() && !threads) {
            threads.reset(new HostThreads(run, target, options.seed, 1, &hosts));
        }
    };
    if (target.hostsAcrossConstruct) {
        startHosts();  // the exports are called before the device exists and while it is built
    }
    run.device_ = run.WatchedFor(Run::kLifecycleLimitMs, "construct", 0, 0, 0,
                                 [&] { return &run.monitor_.Construct(target.record); });
    const bool built = run.device_->constructed();
    if (!built && !options.brokenConstruction) {
        result.outcome = Outcome::kSetup;
        result.failure =
            "the constructor failed with " + std::to_string(run.device_->constructStatus());
    }
    for (unsigned i = 0; result.outcome == Outcome::kPassed && target.pci && i < 6; ++i) {
        if (run.device_->region(i).declared && run.PlaceFresh(i) < 0 && built) {
            result.outcome = Outcome::kSetup;
            result.failure = "region " + std::to_string(i) + " could not be placed";
        }
    }

    if (result.outcome == Outcome::kPassed) {
        startHosts();
        // CPU 0 takes every action and checks the log as it goes; the others take the actions
        // that any CPU may make.
        std::vector<Action> anyCpu;
        for (const Action& action : target.actions) {
            if (action.everyCpu) {
                anyCpu.push_back(action);
            }
        }
        const ActionTable first(target.actions);
        const ActionTable others(anyCpu.empty() ? target.actions : anyCpu);
        const unsigned cpus = static_cast<unsigned>(run.cpus_.size());
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> done{0};
        const uint64_t progressBase =
            options.progress != nullptr ? __atomic_load_n(options.progress, __ATOMIC_RELAXED) : 0;
        auto storm = [&](unsigned k) {
            Run::Cpu& cpu = *run.cpus_[k];
            t_cpu = &cpu;
            const uint64_t count = options.actions / cpus + (k == 0 ? options.actions % cpus : 0);
            const ActionTable& table = k == 0 ? first : others;
            const bool subset = k == 0 && !options.only.empty();
            const uint64_t steps = subset ? options.only.size() : count;
            for (uint64_t n = 0; n < steps && !stop.load(std::memory_order_relaxed); ++n) {
                const uint64_t i = subset ? options.only[n] : n;
                cpu.index = i;
                // Each action draws from a stream of its own, so that any subset of a run's
                // actions makes each of them as it was made in the whole run.
                cpu.rng = Rng(MixSeed(cpu.seed, i));
                table.Choose(cpu.rng).run(run);
                const uint64_t made = done.fetch_add(1, std::memory_order_relaxed) + 1;
                if (options.progress != nullptr && (made & 255) == 0) {
                    __atomic_store_n(options.progress, progressBase + made, __ATOMIC_RELAXED);
                }
                if (k == 0 && n % kLogCheckInterval == kLogCheckInterval - 1 &&
                    !CheckLog(target, &result)) {
                    result.outcome = Outcome::kLog;
                    stop.store(true);
                }
            }
            cpu.index = count;
        };
        std::vector<std::thread> extra;
        for (unsigned k = 1; k < cpus; ++k) {
            extra.emplace_back(storm, k);
        }
        storm(0);
        for (std::thread& thread : extra) {
            thread.join();
        }
        result.actions = done.load();
        if (options.progress != nullptr) {
            __atomic_store_n(options.progress, progressBase + result.actions, __ATOMIC_RELAXED);
        }
    }
    if (threads) {
        if (!threads->Stop(run, run.device_->constructed() ? target.acknowledge : nullptr)) {
            ReportAndExit(Outcome::kHostHang,
                          "a host caller did not return although the guest acknowledged", nullptr);
        }
        result.hostCalls += threads->Calls();
        threads.reset();
    }
    if (result.outcome == Outcome::kPassed && !CheckLog(target, &result)) {
        result.outcome = Outcome::kLog;
    }

    // The device after the storm, every region placed afresh.
    if (result.outcome == Outcome::kPassed && target.pci && built) {
        for (unsigned i = 0; i < 6; ++i) {
            if (run.device_->region(i).declared && run.PlaceFresh(i) < 0) {
                run.Fail("region " + std::to_string(i) + " cannot be placed after the storm");
            }
        }
    }
    if (result.outcome == Outcome::kPassed && target.sanity != nullptr && built) {
        target.sanity(run);
    }
    if (result.outcome == Outcome::kPassed && run.failed()) {
        result.outcome = Outcome::kSanity;
        result.failure = run.failure_;
    }
    if (result.outcome == Outcome::kPassed && !CheckLog(target, &result)) {
        result.outcome = Outcome::kLog;
    }

    // Destruction, with the host callers still at it where the device allows; in a busy
    // teardown with the device's own work in flight and callers waiting inside its exports.
    const Teardown teardown = run.teardown_;
    const bool busy = teardown != Teardown::kQuiet;
    if (result.outcome == Outcome::kPassed && run.device_->constructed()) {
        run.Note("teardown", static_cast<uint64_t>(teardown));
        if (options.hosts && target.hostsAcrossDestruct && !target.hosts.empty()) {
            threads.reset(new HostThreads(run, target, options.seed, 2, &hosts));
            Sleep(20);
            // A target with an acknowledger has callers that wait on the guest: one at least is
            // inside such a call when the device goes.
            const bool waiters = busy && target.acknowledge != nullptr;
            for (const ULONGLONG start = GetTickCount64();
                 waiters && run.hostsInside() == 0 && GetTickCount64() - start < kHostsInsideMs;) {
                Sleep(1);
            }
        }
        if (busy && target.busy != nullptr) {
            target.busy(run);
        }
        run.Note("destruct with host callers inside", static_cast<uint64_t>(run.hostsInside()));
        run.WatchedFor(Run::kLifecycleLimitMs, "destruct", 0, 0, 0,
                       [&] { return run.device_->Destruct(); });
        // The monitor may free the device's memory once the destructor has returned: whatever
        // of the library still touches it (an export, a thread of its own) faults.
        Sleep(20);
        run.Note("instance data and shared RAM revoked");
        run.device_->RevokeMemory();
        if (busy && target.afterRevoke != nullptr) {
            target.afterRevoke(run);
        }
        if (threads) {
            Sleep(20);
            // Before an unload only the callers of exports stop; the front ends go on.
            if (!threads->Stop(run, nullptr, teardown != Teardown::kUnload)) {
                ReportAndExit(Outcome::kHostHang, "a host caller did not return after destruction",
                              nullptr);
            }
        }
        if (!CheckLog(target, &result)) {
            result.outcome = Outcome::kLog;
        }
        if (teardown == Teardown::kUnload) {
            // As the monitor does at the end of a VM: the library's threads, waits and callbacks
            // must all be over, or they run in unmapped code or freed memory.
            HMODULE library = tb::Library::Get().module();
            run.WatchedFor(Run::kLifecycleLimitMs, "FreeLibrary", 0, 0, 0,
                           [&] { return FreeLibrary(library); });
            run.Note("library unloaded, front ends go on (still mapped)",
                     GetModuleHandleW(L"orvdevices.dll") != nullptr);
            Sleep(kAfterUnloadMs);
            if (threads && !threads->Stop(run, nullptr)) {
                ReportAndExit(Outcome::kHostHang, "a front end did not end after the unload",
                              nullptr);
            }
        }
        if (threads) {
            result.hostCalls += threads->Calls();
        }
        if (!CheckLog(target, &result)) {
            result.outcome = Outcome::kLog;
        }
    }
    LARGE_INTEGER ended, frequency;
    QueryPerformanceCounter(&ended);
    QueryPerformanceFrequency(&frequency);
    result.seconds = static_cast<double>(ended.QuadPart - started.QuadPart) /
                     static_cast<double>(frequency.QuadPart);
    if (result.outcome != Outcome::kPassed) {
        std::fprintf(stderr, "fuzz: %s in %s, seed 0x%016" PRIx64 "%s: %s\n",
                     OutcomeName(result.outcome), target.record, options.seed,
                     CycleNote(options).c_str(), result.failure.c_str());
        PrintTraces();
        PrintReplay(run.cpus_[0]->index);
    }
    const uint64_t lastIndex = run.cpus_[0]->index;
    watchdog.reset();
    RemoveVectoredExceptionHandler(handler);
    g_watch.hosts = nullptr;
    g_watch.cpus = nullptr;
    t_cpu = nullptr;
    owner.reset();
    if (target.cleanup != nullptr) {
        target.cleanup();
    }

    // Last, so that whatever the library left running through the teardown and the run-on time
    // (a completion into a freed record, a thread's late store) has had its chance to land.
    const std::vector<tb::heap::Finding> findings = tb::heap::Check();
    if (!findings.empty()) {
        for (const tb::heap::Finding& finding : findings) {
            std::fprintf(stderr, "fuzz: %s in %s, seed 0x%016" PRIx64 "%s: %s\n",
                         OutcomeName(Outcome::kHeap), target.record, options.seed,
                         CycleNote(options).c_str(), tb::heap::Describe(finding).c_str());
        }
        PrintReplay(lastIndex);
        std::fflush(stderr);
        result.outcome = Outcome::kHeap;
        result.failure = tb::heap::Describe(findings[0]);
    }
    return result;
}

// ---------------------------------------------------------------------------------------------
// Cycles

// `cycles` storms one after another, seeds S, S+1, ..., each with a monitor of its own; the
// counts are the cycles' sums. The first failing cycle ends the run with its outcome. Past the
// first cycle, what the library holds once each storm is over must not grow: the run ends with
// what it held after the first and after the last, and fails if anything grew.
Result RunCycles(const Target& target, Options options, unsigned cycles) {
    options.cycles = cycles;
    options.firstSeed = options.seed;
    Result total;
    Holdings first;
    for (unsigned cycle = 0; cycle < cycles; ++cycle) {
        options.cycle = cycle;
        options.seed = options.firstSeed + cycle;
        const Result result = RunTarget(target, options);
        total.actions += result.actions;
        total.hostCalls += result.hostCalls;
        total.logLines += result.logLines;
        total.seconds += result.seconds;
        if (cycles == 1) {
            total.outcome = result.outcome;
            total.failure = result.failure;
            return total;
        }
        const Holdings held = HeldNow();
        if (cycle == 0) {
            first = held;
        }
        const bool failed = result.outcome != Outcome::kPassed;
        if (!failed && cycle + 1 < cycles) {
            continue;
        }
        // What an earlier cycle left is often why a later one failed: shown then too.
        std::printf("fuzz: %-10s after cycle 1: %s\n", target.record, Describe(first).c_str());
        std::printf("fuzz: %-10s after cycle %u: %s\n", target.record, cycle + 1,
                    Describe(held).c_str());
        const std::string grew = Growth(first, held);
        if (failed) {
            total.outcome = result.outcome;
            total.failure = result.failure;
        } else if (grew.empty()) {
            std::printf("fuzz: %-10s holds after cycle %u what it held after cycle 1\n",
                        target.record, cycles);
        } else {
            std::printf("fuzz: %-10s GREW from cycle 1 to cycle %u: %s\n", target.record, cycles,
                        grew.c_str());
            std::fflush(stdout);
            PrintReplay(options.actions);  // the last cycle's options: every cycle, whole
            total.outcome = Outcome::kGrew;
            total.failure = grew;
        }
        std::fflush(stdout);
        return total;
    }
    return total;
}

}  // namespace fuzz
