// The GL pipe device under a hostile guest and a hostile rendering library: command blocks with
// any code and value, doorbells with any cid (134 and far beyond), acknowledgements out of turn,
// while the library's threads raise interrupts and close sockets for any cid and the library
// refuses connections or rewrites command words at will.
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>

#include "devices/glpipe/pgaipc_device.h"
#include "testbench/dll_directory.h"
#include "testbench/fuzz/fuzz.h"
#include "testbench/glpipe/gl_double_api.h"
#include "testbench/registry.h"

namespace fuzz {

namespace {

// The double the device loaded in this storm (which one depends on the storm's GlMode); null
// until it has. Forgotten once the storm is over (Cleanup): the next storm in the process may run
// with the other double.
std::atomic<const gl_double::GlDouble*> g_loaded{nullptr};
std::atomic<ULONGLONG> g_lastLook{0};
// The storm's GlMode, set before its host threads start.
uint32_t g_glMode;

const gl_double::GlDouble* Gl() {
    static std::mutex mutex;
    std::atomic<const gl_double::GlDouble*>& loaded = g_loaded;
    std::atomic<ULONGLONG>& lastLook = g_lastLook;
    if (const gl_double::GlDouble* gl = loaded.load(std::memory_order_acquire)) {
        return gl;
    }
    // Looking for a module that is not loaded is slow: once every 50 ms at most.
    const ULONGLONG now = GetTickCount64();
    ULONGLONG last = lastLook.load();
    if (now - last < 50 || !lastLook.compare_exchange_strong(last, now)) {
        return nullptr;
    }
    // The storm's own double: an earlier storm in the process may have left the other loaded.
    const wchar_t* name = g_glMode == 1   ? L"RU-Revizi-Devudu.dll"
                          : g_glMode == 2 ? L"libPipeRaster.dll"
                                          : nullptr;
    if (name == nullptr || GetModuleHandleW(name) == nullptr) {
        return nullptr;
    }
    std::lock_guard<std::mutex> lock(mutex);
    if (loaded.load(std::memory_order_acquire) == nullptr) {
        loaded.store(new gl_double::GlDouble(name), std::memory_order_release);
    }
    return loaded.load(std::memory_order_acquire);
}

// Mostly a real connection, sometimes just past the last, sometimes anything.
uint32_t AnyCid(Rng& rng) {
    switch (rng.Below(8)) {
        case 0:
            return kPgaCidCount + rng.Below(64);
        case 1:
            return rng.Value32();
        default:
            return rng.Below(kPgaCidCount);
    }
}

uint32_t AnyCommand(Rng& rng) {
    static const uint32_t kCommands[] = {kPgaCmdConnect,  kPgaCmdConnect,     kPgaCmdDisconnect,
                                         kPgaCmdTransfer, kPgaCmdTransferAlt, 0};
    return rng.OneIn(6) ? rng.Value32() : rng.Pick(kCommands);
}

// The command block of a cid, as a guest fills it; a cid past the blocks still lands in region 1
// (irqCid and the rest of the first 256 KiB), as a guest's stray store would.
void FillBlock(Run& run, uint32_t cid) {
    Rng& rng = run.rng();
    const size_t block = static_cast<size_t>(cid % 0x4000) * kPgaCommandSize;
    run.Poke32(1, block + offsetof(PgaIpcCommand, command), AnyCommand(rng));
    if (rng.OneIn(2)) {
        run.Poke32(1, block + offsetof(PgaIpcCommand, value), rng.Value32());
    }
}

void Doorbell(Run& run) {
    Rng& rng = run.rng();
    const uint32_t cid = AnyCid(rng);
    if (!rng.OneIn(8)) {
        FillBlock(run, cid);
    }
    run.Write32(kPgaRegDoorbell, cid);
}

void WriteBlock(Run& run) {
    FillBlock(run, AnyCid(run.rng()));
}

void Acknowledge(Run& run) {
    run.Write32(kPgaRegAck, run.rng().Value32());
}

// The library changes its mind: refuses sockets, refuses connections, answers transfers, rewrites
// a command word between the statistics call and the device's read of it, forgets its record.
void LibraryKnobs(Run& run) {
    const gl_double::GlDouble* gl = Gl();
    if (gl == nullptr) {
        return;
    }
    Rng& rng = run.rng();
    switch (rng.Below(6)) {
        case 0:
            run.Note("library: sockets refused (on)", 1);
            gl->SetCreateNull(rng.OneIn(3));
            break;
        case 1: {
            const int32_t result = rng.OneIn(2) ? 0 : static_cast<int32_t>(rng.Value32());
            run.Note("library: connection result", static_cast<uint32_t>(result));
            gl->SetConnectionResult(result);
            break;
        }
        case 2:
            run.Note("library: transfer reply");
            gl->SetTransferReply(rng.OneIn(2), rng.Value32());
            break;
        case 3: {
            const uint32_t cid = rng.Below(kPgaCidCount);
            uint32_t* word = reinterpret_cast<uint32_t*>(run.Shared(1) + cid * kPgaCommandSize);
            const uint32_t command = AnyCommand(rng);
            run.Note("library: next statistics call rewrites (cid, command)", cid, command);
            gl->SetStatsStore(word, command);
            break;
        }
        default:
            run.Note("library: forgets its record");
            gl->Reset();
            break;
    }
}

void Raise(HostRun& host) {
    const gl_double::GlDouble* gl = Gl();
    gl_double::RaiseFn raise = gl != nullptr ? gl->RaiseCallback() : nullptr;
    if (raise == nullptr) {
        Sleep(1);  // no connection has been made yet
        return;
    }
    const uint32_t cid = AnyCid(host.rng());
    host.Note("PgaIpcRaiseInterruptAcked (cid)", cid);
    host.Blocking([&] {
        raise(cid);
        return 0;
    });
}

void Close(HostRun& host) {
    const gl_double::GlDouble* gl = Gl();
    if (gl == nullptr) {
        Sleep(1);
        return;
    }
    const uint32_t cid = AnyCid(host.rng());
    host.Note("PgaIpcSocketClosed (cid)", cid);
    const uint32_t ticket = gl->StartClose(cid);
    if (ticket != 0) {
        gl->Wait(ticket, 5000);
    }
    Sleep(2);  // each close is a thread of the double's
}

void Prepare(Run& run) {
    tb::UseDllDirectory(L"gl\\full");
    auto registry = std::make_shared<tb::ScopedVmRegistry>();
    // Most runs with a library; some with none, where no doorbell may reach one.
    static const uint32_t kModes[] = {1, 1, 1, 2, 0};
    // In a run of cycles every storm takes the first one's mode: a rendering library the device
    // has loaded stays loaded with its one reference, so the other one loaded in a later cycle
    // would read as growth. Runs with other first seeds take the other modes in turn.
    const Options& options = run.options();
    const uint32_t mode =
        options.cycles > 1 ? kModes[options.firstSeed % 5] : run.rng().Pick(kModes);
    g_glMode = mode;
    run.Note("GlMode", mode);
    registry->SetDword(tb::Key::Config, L"GlMode", mode);
    run.Hold(registry);
}

uint32_t ResultOf(Run& run, uint32_t cid) {
    uint32_t result = 0;
    std::memcpy(&result, run.Shared(1) + cid * kPgaCommandSize + offsetof(PgaIpcCommand, result),
                4);
    return result;
}

int Ring(Run& run, uint32_t cid, uint32_t command) {
    run.Poke32(1, cid * kPgaCommandSize + offsetof(PgaIpcCommand, command), command);
    return run.Write32(kPgaRegDoorbell, cid);
}

void Sanity(Run& run) {
    uint32_t value = 0;
    run.ExpectEq(0, run.Write32(kPgaRegAck, 0), "acknowledge write");
    run.ExpectEq(0, static_cast<uint64_t>(run.device().irqLevel()), "line after acknowledge");
    run.ExpectEq(0, run.Read32(kPgaRegAck, &value), "acknowledge read");
    run.ExpectEq(kPgaAckReadValue, value, "acknowledge reads all ones");

    // Gl() looks for the double at most every 50 ms: a short storm may end before it has.
    const gl_double::GlDouble* gl = Gl();
    for (int i = 0; i < 200 && gl == nullptr && g_glMode != 0; ++i) {
        Sleep(1);
        gl = Gl();
    }
    if (gl == nullptr) {
        // No library: a connect fails and reaches nothing.
        run.Expect(Ring(run, 5, kPgaCmdConnect) < 0, "a connect without library fails");
        run.ExpectEq(kPgaResultFailure, ResultOf(run, 5), "result of a connect without library");
        return;
    }
    gl->Reset();  // the library accepts again
    run.ExpectEq(0, Ring(run, 5, kPgaCmdConnect), "connect");
    run.ExpectEq(kPgaResultSuccess, ResultOf(run, 5), "result of a connect");
    run.ExpectEq(0, Ring(run, 5, kPgaCmdTransfer), "transfer");
    run.ExpectEq(kPgaResultSuccess, ResultOf(run, 5), "result of a transfer");
    run.ExpectEq(0, Ring(run, 5, kPgaCmdDisconnect), "disconnect");
    run.ExpectEq(kPgaResultSuccess, ResultOf(run, 5), "result of a disconnect");
    run.ExpectEq(0, Ring(run, 5, kPgaCmdDisconnect), "second disconnect");
    run.ExpectEq(kPgaResultFailure, ResultOf(run, 5), "result of a second disconnect");

    // A raise reaches the guest with its cid and returns once acknowledged.
    const uint32_t ticket = gl->StartRaise(7);
    run.Expect(ticket != 0, "the library can raise");
    const uint32_t* irqCid = reinterpret_cast<const uint32_t*>(run.Shared(1) + kPgaIrqCidOffset);
    bool raised = false;
    for (int i = 0; i < 2000 && !raised; ++i) {
        raised = run.device().irqLevel() == 1 && __atomic_load_n(irqCid, __ATOMIC_ACQUIRE) == 7;
        if (!raised) {
            Sleep(1);
        }
    }
    run.Expect(raised, "a raise sets the line and irqCid");
    run.Write32(kPgaRegAck, 0);
    run.Expect(ticket == 0 || gl->Wait(ticket, 2000), "an acknowledged raise returns");
    run.ExpectEq(0, static_cast<uint64_t>(run.device().irqLevel()), "line after acknowledge");
}

// The host threads have ended: nothing uses the double any more.
void Cleanup() {
    delete g_loaded.exchange(nullptr);
    g_lastLook.store(0);
}

Target MakeGlPipeTarget() {
    Target target;
    target.name = "glpipe";
    target.record = "orvpgaipc";
    target.actions = PciActions();
    target.actions.push_back({"doorbell", 15, Doorbell});
    target.actions.push_back({"command block write", 6, WriteBlock});
    target.actions.push_back({"acknowledge", 8, Acknowledge});
    target.actions.push_back({"library knobs", 1, LibraryKnobs});
    target.hosts = {{"PgaIpcRaiseInterruptAcked", 2, Raise}, {"PgaIpcSocketClosed", 1, Close}};
    target.hostsAcrossDestruct = true;  // a raise blocked at destruction must be let go
    target.hostsAcrossConstruct = true;
    target.prepare = Prepare;
    target.acknowledge = Acknowledge;
    target.logFormats = {
        "PgaIpcDestruct -> %p",
        "PgaIpcConstruct: CreateEvent failed (%d)",
        "PgaReadRegConfigDWORD(%S\\%s) = %d",
        "PgaReadRegConfigDWORD: key path for VM %S does not fit",
        "RegOpenKeyEx (%S) returned error %d",
        "RegQueryValueEx for %s returned error %d",
        "FATAL: Failed to read GlMode. Exiting...\n",
        "Got GlMode 0 (SoftGL). Nothing to do here\n",
        "FATAL: Got invalid GlMode %d. Exiting...\n",
        "Failed to load %s. Error = %d\n",
        "PgaIpcMMIOWrite: No connection id %u",
        "PgaIpcMMIOWrite: Unknown command %d for cid %d",
        "Cannot read 4 bytes (read %d) at IOMEM %ld",
        "PgaIpcMMIORead: Cannot read IOMEM %ld",
        "Cannot write 4 bytes (written %d) at IOMEM %ld",
        "PgaIpcMMIOWrite: Cannot write IOMEM %ld",
        "PgaIpcRaiseInterruptAcked: WaitForSingleOjbect failed for cid %d, waitresult %d error %d",
    };
    target.AddFormats(PciConstructFormats());
    target.sanity = Sanity;
    target.cleanup = Cleanup;
    return target;
}

}  // namespace

FUZZ_TARGET(MakeGlPipeTarget);

}  // namespace fuzz
