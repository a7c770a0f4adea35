// The fuzzer's command line. Without --child it is the parent: it chooses the seeds, runs each
// storm in a child process of its own (fresh library statics, and a fault or hang ends only that
// child) and prints a table. With --child it is one storm.
//
//   fuzz_runner.exe <VM name> [--device NAME]... [--seed S] [--actions N] [--runs R] [--jobs J]
//                   [--cycles K] [--cpus C] [--no-host] [--trace] [--broken] [--teardown T]
//                   [--only i,j,k] [--minimize] [--list]
//
// --seed fixes the seed of every run (replay); without it each run's seed is chosen at random and
// printed. --cpus runs the guest's accesses on C threads at once. --no-host runs without host
// threads, so that with one CPU the run replays exactly; --trace prints every guest action.
// --minimize shrinks a seed's fault or hang to a smallest set of actions, which --only replays.
// --broken has the monitor refuse one step of each construction, chosen by the seed, and storms
// what was built. --teardown quiet|busy|unload fixes how each storm ends; without it the seed
// chooses (seed % 3). --cycles K runs K storms one after another in each child, seeds S, S+1, ...,
// each with a monitor of its own, and compares what the library holds after the last with what it
// held after the first (an unload ending is a busy one there: the library stays for the next).
// The parent prints a line as each storm starts and ends, one every 10 s or so with each running
// storm's progress, then a table per device.
#include <windows.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testbench/checking_heap.h"
#include "testbench/fuzz/fuzz.h"
#include "testbench/processes.h"

namespace {

struct Args {
    std::vector<std::string> devices;
    bool haveSeed = false;
    uint64_t seed = 0;
    uint64_t actions = 1000000;
    unsigned runs = 1;
    unsigned jobs = 1;
    unsigned cycles = 1;
    unsigned cpus = 1;
    bool hosts = true;
    bool trace = false;
    bool broken = false;
    fuzz::Teardown teardown = fuzz::Teardown::kFromSeed;
    bool list = false;
    bool child = false;
    std::string result;    // child: where the result goes
    std::string progress;  // child: the section where it counts its actions for the parent
    std::string fail;      // child: where a fault or hang leaves its action's index
    std::string only;      // a subset of the actions: "i,j,k" or "@file" with one index a line
    bool quiet = false;    // child: its reports go to the null device (the minimiser's trials)
    bool minimize = false;
};

[[noreturn]] void Usage(const char* why) {
    std::fprintf(stderr,
                 "fuzz: %s\nusage: fuzz_runner.exe <VM name> [--device NAME]... [--seed S] "
                 "[--actions N] [--runs R] [--jobs J] [--cycles K] [--cpus C] [--no-host] "
                 "[--trace] [--broken] [--teardown quiet|busy|unload] [--only i,j,k] "
                 "[--minimize] [--list]\n",
                 why);
    std::exit(2);
}

uint64_t Number(const char* text) {
    char* end = nullptr;
    const uint64_t value = std::strtoull(text, &end, 0);
    if (end == text || *end != '\0') {
        Usage("not a number");
    }
    return value;
}

Args Parse(int argc, char** argv) {
    Args args;
    // Argument 1 is the VM name the library takes from the command line.
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        auto value = [&]() -> const char* {
            if (i + 1 >= argc) {
                Usage("missing value");
            }
            return argv[++i];
        };
        if (arg == "--device") {
            args.devices.push_back(value());
        } else if (arg == "--seed") {
            args.haveSeed = true;
            args.seed = Number(value());
        } else if (arg == "--actions") {
            args.actions = Number(value());
        } else if (arg == "--runs") {
            args.runs = static_cast<unsigned>(Number(value()));
        } else if (arg == "--jobs") {
            args.jobs = static_cast<unsigned>(Number(value()));
        } else if (arg == "--cycles") {
            args.cycles = static_cast<unsigned>(Number(value()));
        } else if (arg == "--cpus") {
            args.cpus = static_cast<unsigned>(Number(value()));
        } else if (arg == "--no-host") {
            args.hosts = false;
        } else if (arg == "--trace") {
            args.trace = true;
        } else if (arg == "--broken") {
            args.broken = true;
        } else if (arg == "--teardown") {
            if (!fuzz::ParseTeardown(value(), &args.teardown)) {
                Usage("--teardown takes quiet, busy or unload");
            }
        } else if (arg == "--list") {
            args.list = true;
        } else if (arg == "--child") {
            args.child = true;
        } else if (arg == "--result") {
            args.result = value();
        } else if (arg == "--progress") {
            args.progress = value();
        } else if (arg == "--fail") {
            args.fail = value();
        } else if (arg == "--only") {
            args.only = value();
        } else if (arg == "--quiet") {
            args.quiet = true;
        } else if (arg == "--minimize") {
            args.minimize = true;
        } else {
            Usage(("unknown argument " + arg).c_str());
        }
    }
    if (args.runs == 0 || args.jobs == 0 || args.cycles == 0 || args.cpus == 0 || args.cpus > 16) {
        Usage("--runs, --jobs and --cycles take at least 1, --cpus 1 to 16");
    }
    if (args.cycles > 1 && (args.teardown == fuzz::Teardown::kUnload || args.minimize)) {
        Usage("--cycles keeps the library loaded: no --teardown unload, no --minimize");
    }
    return args;
}

// "i,j,k", or "@file" with one index a line.
bool ParseOnly(const std::string& text, std::vector<uint64_t>* only) {
    if (text.empty()) {
        return true;
    }
    std::string list = text;
    if (text[0] == '@') {
        FILE* file = std::fopen(text.c_str() + 1, "r");
        if (file == nullptr) {
            return false;
        }
        list.clear();
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof(buffer), file)) > 0) {
            list.append(buffer, n);
        }
        std::fclose(file);
    }
    const char* p = list.c_str();
    while (*p != '\0') {
        char* end = nullptr;
        const uint64_t index = std::strtoull(p, &end, 0);
        if (end == p) {
            return false;
        }
        only->push_back(index);
        p = end;
        while (*p == ',' || *p == '\n' || *p == '\r' || *p == ' ') {
            ++p;
        }
    }
    return true;
}

// The word where a storm counts its actions for the parent's progress lines; null without one.
volatile uint64_t* OpenProgress(const std::string& name) {
    if (name.empty()) {
        return nullptr;
    }
    const std::wstring wide(name.begin(), name.end());
    HANDLE section = OpenFileMappingW(FILE_MAP_WRITE, FALSE, wide.c_str());
    if (section == nullptr) {
        return nullptr;
    }
    void* view = MapViewOfFile(section, FILE_MAP_WRITE, 0, 0, sizeof(uint64_t));
    CloseHandle(section);  // the view keeps it; both go with the process
    return static_cast<volatile uint64_t*>(view);
}

int RunChild(const Args& args) {
    // The storm's process runs on the checking heap, the library's imports patched as it is
    // loaded: RunTarget checks it once the storm is over.
    tb::heap::Install();
    if (args.quiet) {
        std::freopen("NUL", "w", stdout);
        std::freopen("NUL", "w", stderr);
    }
    if (args.devices.size() != 1) {
        Usage("a child runs one device");
    }
    const fuzz::Target* target = fuzz::FindTarget(args.devices[0]);
    if (target == nullptr) {
        Usage(("no device " + args.devices[0]).c_str());
    }
    fuzz::Options options;
    options.seed = args.seed;
    options.actions = args.actions;
    options.hosts = args.hosts;
    options.cpus = args.cpus;
    options.failPath = args.fail;
    options.brokenConstruction = args.broken;
    options.teardown = args.teardown;
    if (!ParseOnly(args.only, &options.only)) {
        Usage("--only takes i,j,k or @file");
    }
    options.trace = args.trace;
    options.progress = OpenProgress(args.progress);
    const fuzz::Result result = fuzz::RunCycles(*target, options, args.cycles);
    if (!args.result.empty()) {
        if (FILE* file = std::fopen(args.result.c_str(), "w")) {
            std::fprintf(file, "%d %" PRIu64 " %" PRIu64 " %" PRIu64 " %.6f\n",
                         static_cast<int>(result.outcome), result.actions, result.hostCalls,
                         result.logLines, result.seconds);
            std::fclose(file);
        }
    }
    return static_cast<int>(result.outcome);
}

struct Job {
    const fuzz::Target* target;
    uint64_t seed;
    unsigned index;
    std::string resultPath;
    HANDLE process = nullptr;
    HANDLE progressSection = nullptr;  // where the child counts its actions
    volatile uint64_t* progress = nullptr;
    ULONGLONG startedAt = 0;
    int exitCode = -1;
    uint64_t actions = 0, hostCalls = 0, logLines = 0;
    double seconds = 0;
    bool counted = false;  // the child wrote its counts (a fault or hang ends it before)
};

std::string TempPath(const char* what, unsigned index) {
    char tempDir[MAX_PATH];
    GetTempPathA(MAX_PATH, tempDir);
    return std::string(tempDir) + "fuzz-" + std::to_string(GetCurrentProcessId()) + "-" + what +
           std::to_string(index) + ".txt";
}

// The arguments of one storm in a child process. Its VM name carries this run's process id too:
// a storm writes its VM's registry keys as it starts and deletes them as it ends, so two runs
// given the same name (two make test at once) must not reach each other's.
std::string ChildLine(const Args& args, const char* vmName, unsigned index,
                      const fuzz::Target& target, uint64_t seed) {
    char seedText[32];
    std::snprintf(seedText, sizeof(seedText), "0x%016" PRIx64, seed);
    std::string line = std::string(vmName) + "_" + std::to_string(GetCurrentProcessId()) + "_" +
                       std::to_string(index + 1) + " --child --device " + target.name + " --seed " +
                       seedText + " --actions " + std::to_string(args.actions) + " --cpus " +
                       std::to_string(args.cpus);
    if (args.cycles > 1) {
        line += " --cycles " + std::to_string(args.cycles);
    }
    if (!args.hosts) {
        line += " --no-host";
    }
    if (args.trace) {
        line += " --trace";
    }
    if (args.broken) {
        line += " --broken";
    }
    if (args.teardown != fuzz::Teardown::kFromSeed) {
        line += std::string(" --teardown ") + fuzz::TeardownName(args.teardown);
    }
    if (!args.only.empty()) {
        line += " --only " + args.only;
    }
    return line;
}

// Starts this program again with the command line's arguments; the process, or null.
HANDLE StartProcess(const std::string& arguments) {
    const std::wstring program = tb::ProgramPath();
    const std::wstring line =
        L"\"" + program + L"\" " + std::wstring(arguments.begin(), arguments.end());
    PROCESS_INFORMATION process = {};
    if (!tb::StartProcess(program, line, &process)) {
        std::fprintf(stderr, "fuzz: cannot start a run (error %lu)\n", GetLastError());
        return nullptr;
    }
    CloseHandle(process.hThread);
    return process.hProcess;
}

// How the storm of that seed ends.
const char* TeardownFor(const Args& args, uint64_t seed) {
    return fuzz::TeardownName(args.teardown == fuzz::Teardown::kFromSeed ? fuzz::TeardownOf(seed)
                                                                         : args.teardown);
}

// The section a child counts its actions in, named after this process and the job.
std::string ProgressName(unsigned index) {
    return "Local\\fuzz-progress-" + std::to_string(GetCurrentProcessId()) + "-" +
           std::to_string(index);
}

bool Start(Job& job, const Args& args, const char* vmName) {
    job.resultPath = TempPath("result", job.index);
    DeleteFileA(job.resultPath.c_str());
    const std::string progress = ProgressName(job.index);
    const std::wstring wide(progress.begin(), progress.end());
    job.progressSection = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                             sizeof(uint64_t), wide.c_str());
    if (job.progressSection != nullptr) {
        job.progress = static_cast<volatile uint64_t*>(
            MapViewOfFile(job.progressSection, FILE_MAP_READ, 0, 0, sizeof(uint64_t)));
    }
    job.startedAt = GetTickCount64();
    job.process = StartProcess(ChildLine(args, vmName, job.index, *job.target, job.seed) +
                               " --result \"" + job.resultPath + "\"" +
                               (job.progress != nullptr ? " --progress " + progress : ""));
    if (job.process == nullptr) {
        return false;
    }
    if (args.only.empty() && args.cycles > 1) {
        std::printf("fuzz: %-10s seed 0x%016" PRIx64 "  %u cycles of %" PRIu64
                    " actions in one process, seeds up to 0x%016" PRIx64 "\n",
                    job.target->record, job.seed, args.cycles, args.actions,
                    job.seed + args.cycles - 1);
    } else if (args.only.empty()) {
        std::printf("fuzz: %-10s seed 0x%016" PRIx64 "  %" PRIu64 " actions, teardown %s\n",
                    job.target->record, job.seed, args.actions, TeardownFor(args, job.seed));
    } else {
        std::printf("fuzz: %-10s seed 0x%016" PRIx64 "  actions %s only, teardown %s\n",
                    job.target->record, job.seed, args.only.c_str(), TeardownFor(args, job.seed));
    }
    std::fflush(stdout);
    return true;
}

// One line as a storm ends: what it did and how it ended.
void PrintEnded(const Job& job, const Args& args, size_t ended, size_t total) {
    const auto outcome = static_cast<fuzz::Outcome>(job.exitCode);
    const bool fault = outcome == fuzz::Outcome::kFault;
    const bool hang = outcome == fuzz::Outcome::kHang || outcome == fuzz::Outcome::kHostHang;
    const bool heap = outcome == fuzz::Outcome::kHeap;
    char how[64];
    if (job.exitCode == 0) {
        std::snprintf(how, sizeof(how), "passed");
    } else {
        std::snprintf(how, sizeof(how), "%s (exit code %d)", fuzz::OutcomeName(outcome),
                      job.exitCode);
    }
    // A child that faulted or hung leaves no counts: its report above has the failing action.
    char actions[32] = "        -";
    char rate[32] = "       -";
    if (job.counted) {
        std::snprintf(actions, sizeof(actions), "%9" PRIu64, job.actions);
        std::snprintf(rate, sizeof(rate), "%8.0f",
                      job.seconds > 0 ? static_cast<double>(job.actions) / job.seconds : 0.0);
    }
    std::printf(
        "fuzz: ended %zu/%zu  %-10s %s actions %s actions/s  faults %d  hangs %d  heap %d  seed "
        "0x%016" PRIx64 "  %s %-6s  %s\n",
        ended, total, job.target->record, actions, rate, fault ? 1 : 0, hang ? 1 : 0, heap ? 1 : 0,
        job.seed, args.cycles > 1 ? "cycles" : "teardown",
        args.cycles > 1 ? std::to_string(args.cycles).c_str() : TeardownFor(args, job.seed), how);
    std::fflush(stdout);
}

void Finish(Job& job) {
    DWORD code = 0;
    GetExitCodeProcess(job.process, &code);
    CloseHandle(job.process);
    job.process = nullptr;
    if (job.progress != nullptr) {
        UnmapViewOfFile(const_cast<uint64_t*>(job.progress));
        job.progress = nullptr;
    }
    if (job.progressSection != nullptr) {
        CloseHandle(job.progressSection);
        job.progressSection = nullptr;
    }
    job.exitCode = static_cast<int>(code);
    if (FILE* file = std::fopen(job.resultPath.c_str(), "r")) {
        int outcome = 0;
        if (std::fscanf(file, "%d %" SCNu64 " %" SCNu64 " %" SCNu64 " %lf", &outcome, &job.actions,
                        &job.hostCalls, &job.logLines, &job.seconds) != 5) {
            job.actions = 0;
        } else {
            job.counted = true;
        }
        std::fclose(file);
        DeleteFileA(job.resultPath.c_str());
    }
}

uint64_t RandomSeed(unsigned index) {
    LARGE_INTEGER counter;
    QueryPerformanceCounter(&counter);
    return fuzz::MixSeed(static_cast<uint64_t>(counter.QuadPart) ^
                             (static_cast<uint64_t>(GetCurrentProcessId()) << 32) ^
                             GetTickCount64(),
                         index);
}

// One quiet trial of the minimiser: its exit code, and the failing action's index when it
// faulted or hung.
int Trial(const Args& args, const char* vmName, const fuzz::Target& target,
          const std::vector<uint64_t>* only, uint64_t* failing) {
    static unsigned trials = 0;
    const unsigned index = ++trials;
    Args trial = args;
    trial.trace = false;
    const std::string onlyPath = TempPath("only", index);
    if (only != nullptr) {
        FILE* file = std::fopen(onlyPath.c_str(), "w");
        if (file == nullptr) {
            return -1;
        }
        for (uint64_t i : *only) {
            std::fprintf(file, "%" PRIu64 "\n", i);
        }
        std::fclose(file);
        trial.only = "@" + onlyPath;
    }
    const std::string failPath = TempPath("fail", index);
    DeleteFileA(failPath.c_str());
    HANDLE process = StartProcess(ChildLine(trial, vmName, index, target, args.seed) +
                                  " --quiet --fail \"" + failPath + "\"");
    if (process == nullptr) {
        return -1;
    }
    WaitForSingleObject(process, INFINITE);
    DWORD code = 0;
    GetExitCodeProcess(process, &code);
    CloseHandle(process);
    if (FILE* file = std::fopen(failPath.c_str(), "r")) {
        if (std::fscanf(file, "%" SCNu64, failing) != 1) {
            *failing = 0;
        }
        std::fclose(file);
    }
    DeleteFileA(failPath.c_str());
    DeleteFileA(onlyPath.c_str());
    return static_cast<int>(code);
}

// Shrinks the actions of a failing seed to a smallest set that still fails the same way: the run
// up to the failing action, then chunks taken away while the rest still fails (delta debugging).
// Every action draws from its own stream, so that a subset makes its actions as the run did.
int Minimize(Args args, const char* vmName) {
    if (args.devices.size() != 1 || !args.haveSeed) {
        Usage("--minimize takes one --device and its --seed");
    }
    const fuzz::Target* target = fuzz::FindTarget(args.devices[0]);
    if (target == nullptr) {
        Usage(("no device " + args.devices[0]).c_str());
    }
    args.hosts = false;  // host threads would make each trial a different run
    args.cpus = 1;
    uint64_t failing = 0;
    const int outcome = Trial(args, vmName, *target, nullptr, &failing);
    if (outcome != static_cast<int>(fuzz::Outcome::kFault) &&
        outcome != static_cast<int>(fuzz::Outcome::kHang)) {
        std::printf("fuzz: seed 0x%016" PRIx64
                    " ends with exit code %d without host threads; only a fault or a hang of "
                    "the guest's own actions is minimised\n",
                    args.seed, outcome);
        return outcome == 0 ? 0 : 1;
    }
    std::vector<uint64_t> set;
    for (uint64_t i = 0; i <= failing; ++i) {
        set.push_back(i);
    }
    std::printf("fuzz: %s at action %" PRIu64 "; shrinking...\n",
                fuzz::OutcomeName(static_cast<fuzz::Outcome>(outcome)), failing);
    std::fflush(stdout);
    size_t chunks = 2;
    unsigned trials = 1;
    while (set.size() >= 2) {
        bool shrunk = false;
        const size_t chunk = (set.size() + chunks - 1) / chunks;
        for (size_t start = 0; start < set.size(); start += chunk) {
            std::vector<uint64_t> rest(set.begin(),
                                       set.begin() + static_cast<std::ptrdiff_t>(start));
            const size_t end = start + chunk < set.size() ? start + chunk : set.size();
            rest.insert(rest.end(), set.begin() + static_cast<std::ptrdiff_t>(end), set.end());
            uint64_t unused = 0;
            ++trials;
            if (!rest.empty() && Trial(args, vmName, *target, &rest, &unused) == outcome) {
                set = rest;
                chunks = chunks > 2 ? chunks - 1 : 2;
                shrunk = true;
                break;
            }
        }
        if (!shrunk) {
            if (chunks >= set.size()) {
                break;
            }
            chunks = chunks * 2 < set.size() ? chunks * 2 : set.size();
        }
    }
    std::string list;
    for (uint64_t i : set) {
        list += (list.empty() ? "" : ",") + std::to_string(i);
    }
    std::printf(
        "fuzz: smallest case after %u trials: %zu action(s): %s\n"
        "fuzz: replay with: make fuzz FUZZ_ARGS=\"--device %s --seed 0x%016" PRIx64
        " --no-host --only %s --trace\"\n",
        trials, set.size(), list.c_str(), target->name, args.seed, list.c_str());
    std::fflush(stdout);
    return 1;
}

// How often the parent looks at its children, and how often it says where the running storms are.
constexpr DWORD kProgressPollMs = 1000;
constexpr ULONGLONG kProgressEveryMs = 10000;

// The failures of the storms that have ended, by kind.
struct Tally {
    unsigned faults = 0, hangs = 0, heap = 0, grew = 0, other = 0;
    void Add(const Job& job) {
        const auto outcome = static_cast<fuzz::Outcome>(job.exitCode);
        if (job.exitCode == 0) {
            return;
        }
        if (outcome == fuzz::Outcome::kFault) {
            ++faults;
        } else if (outcome == fuzz::Outcome::kHang || outcome == fuzz::Outcome::kHostHang) {
            ++hangs;
        } else if (outcome == fuzz::Outcome::kHeap) {
            ++heap;
        } else if (outcome == fuzz::Outcome::kGrew) {
            ++grew;
        } else {
            ++other;
        }
    }
    unsigned failures() const { return faults + hangs + heap + grew + other; }
};

// Where a running storm is: its actions so far of all it makes, their rate since it started, and
// the failures of the storms ended so far.
void PrintProgress(const Job& job, const Args& args, const Tally& tally) {
    const uint64_t made =
        job.progress != nullptr ? __atomic_load_n(job.progress, __ATOMIC_RELAXED) : 0;
    const double seconds = static_cast<double>(GetTickCount64() - job.startedAt) / 1000.0;
    std::printf("fuzz: at %4.0f s   %-10s %9" PRIu64 " of %" PRIu64
                " actions  %8.0f actions/s  so far faults %u  hangs %u  heap %u  grew %u  other "
                "%u\n",
                seconds, job.target->record, made, args.actions * args.cycles,
                seconds > 0 ? static_cast<double>(made) / seconds : 0.0, tally.faults, tally.hangs,
                tally.heap, tally.grew, tally.other);
    std::fflush(stdout);
}

int RunParent(const Args& args, const char* vmName) {
    std::vector<const fuzz::Target*> targets;
    if (args.devices.empty()) {
        for (const fuzz::Target& target : fuzz::Targets()) {
            targets.push_back(&target);
        }
    }
    for (const std::string& name : args.devices) {
        const fuzz::Target* target = fuzz::FindTarget(name);
        if (target == nullptr) {
            Usage(("no device " + name).c_str());
        }
        targets.push_back(target);
    }
    std::vector<Job> jobs;
    for (const fuzz::Target* target : targets) {
        for (unsigned r = 0; r < args.runs; ++r) {
            Job job;
            job.target = target;
            job.index = static_cast<unsigned>(jobs.size());
            // A run of cycles takes the seeds S to S + K - 1: the next run starts past them.
            job.seed = args.haveSeed ? args.seed + static_cast<uint64_t>(r) * args.cycles
                                     : RandomSeed(job.index);
            jobs.push_back(job);
        }
    }
    // At most --jobs children at a time.
    size_t next = 0;
    size_t ended = 0;
    std::vector<size_t> running;
    Tally tally;
    ULONGLONG lastProgress = GetTickCount64();
    while (next < jobs.size() || !running.empty()) {
        while (next < jobs.size() && running.size() < args.jobs) {
            if (Start(jobs[next], args, vmName)) {
                running.push_back(next);
            }
            ++next;
        }
        if (running.empty()) {
            continue;
        }
        std::vector<HANDLE> handles;
        for (size_t i : running) {
            handles.push_back(jobs[i].process);
        }
        const DWORD done = WaitForMultipleObjects(static_cast<DWORD>(handles.size()),
                                                  handles.data(), FALSE, kProgressPollMs);
        if (done == WAIT_TIMEOUT) {
            if (GetTickCount64() - lastProgress >= kProgressEveryMs) {
                lastProgress = GetTickCount64();
                for (size_t i : running) {
                    PrintProgress(jobs[i], args, tally);
                }
            }
            continue;
        }
        const size_t which = done - WAIT_OBJECT_0;
        if (which >= running.size()) {
            std::fprintf(stderr, "fuzz: waiting for the runs failed (error %lu)\n", GetLastError());
            return 3;
        }
        Finish(jobs[running[which]]);
        tally.Add(jobs[running[which]]);
        PrintEnded(jobs[running[which]], args, ++ended, jobs.size());
        running.erase(running.begin() + static_cast<std::ptrdiff_t>(which));
    }

    // One row per device.
    std::printf("\n%-10s %5s %10s %11s %10s %11s %7s %6s %5s %5s %6s  %s\n", "device", "runs",
                "actions", "host calls", "log lines", "actions/s", "faults", "hangs", "heap",
                "grew", "other", "seeds");
    for (const fuzz::Target* target : targets) {
        unsigned runs = 0;
        Tally row;
        uint64_t actions = 0, hostCalls = 0, logLines = 0;
        double seconds = 0;
        std::string seeds;
        for (const Job& job : jobs) {
            if (job.target != target) {
                continue;
            }
            ++runs;
            actions += job.actions;
            hostCalls += job.hostCalls;
            logLines += job.logLines;
            seconds += job.seconds;
            row.Add(job);
            char seed[40];
            std::snprintf(seed, sizeof(seed), "%s0x%016" PRIx64 "%s", seeds.empty() ? "" : " ",
                          job.seed, job.exitCode == 0 ? "" : "(!)");
            seeds += seed;
        }
        std::printf("%-10s %5u %10" PRIu64 " %11" PRIu64 " %10" PRIu64
                    " %11.0f %7u %6u %5u %5u %6u  %s\n",
                    target->record, runs, actions, hostCalls, logLines,
                    seconds > 0 ? static_cast<double>(actions) / seconds : 0.0, row.faults,
                    row.hangs, row.heap, row.grew, row.other, seeds.c_str());
    }
    for (const Job& job : jobs) {
        if (job.exitCode != 0) {
            const std::string cycles = args.cycles > 1
                                           ? " --cycles " + std::to_string(args.cycles) +
                                                 " --actions " + std::to_string(args.actions)
                                           : "";
            std::printf("fuzz: %s seed 0x%016" PRIx64
                        " ended with %s (exit code %d); replay: make "
                        "fuzz FUZZ_ARGS=\"--device %s --seed 0x%016" PRIx64 "%s --cpus %u%s%s\"\n",
                        job.target->record, job.seed,
                        fuzz::OutcomeName(static_cast<fuzz::Outcome>(job.exitCode)), job.exitCode,
                        job.target->name, job.seed, cycles.c_str(), args.cpus,
                        args.broken ? " --broken" : "",
                        args.teardown == fuzz::Teardown::kFromSeed
                            ? ""
                            : (std::string(" --teardown ") + TeardownFor(args, job.seed)).c_str());
        }
    }
    std::fflush(stdout);
    return tally.failures() == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || std::strncmp(argv[1], "Android", 7) != 0) {
        Usage("argument 1 is the VM name, Android...");
    }
    const Args args = Parse(argc, argv);
    if (args.list) {
        for (const fuzz::Target& target : fuzz::Targets()) {
            std::printf("%-8s %s\n", target.name, target.record);
        }
        return 0;
    }
    if (args.child) {
        return RunChild(args);
    }
    return args.minimize ? Minimize(args, argv[1]) : RunParent(args, argv[1]);
}
