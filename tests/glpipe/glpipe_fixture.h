// What the GL pipe device's tests share: the double's folders, a device built with GlMode 1 over
// the full double, and the guest's view of the command blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "core/guest_word.h"
#include "devices/glpipe/pgaipc_device.h"
#include "testbench/construction_checks.h"
#include "testbench/dll_directory.h"
#include "testbench/glpipe/gl_double_api.h"
#include "testbench/monitor.h"
#include "testbench/registry.h"
#include "testbench/release_log.h"
#include "testbench/time_limits.h"

namespace glpipe_test {

using Lines = std::vector<std::string>;
using gl_double::Fn;

constexpr wchar_t kGlMode[] = L"GlMode";
constexpr char kReadModeLine[] = "PgaReadRegConfigDWORD(%S\\%s) = %d";
constexpr char kFailedToRead[] = "FATAL: Failed to read GlMode. Exiting...\n";
constexpr DWORD kWaitMs = 5000;  // a wait that should end at once; only ends a hung run
constexpr DWORD kStillMs = 100;  // how long a raise is watched not returning

// The guest's interface as its driver knows it, written out here rather than taken from the
// device's header, so that a number changed in the device fails these tests instead of changing
// with them.
constexpr uint32_t kRegDoorbell = 0x00;      // W: the cid whose command block to carry out
constexpr uint32_t kRegAck = 0x04;           // R: 0xFFFFFFFF; W: acknowledges the interrupt
constexpr uint32_t kIrqCidOffset = 0x870;    // region 1: the cid of the latest raise
constexpr uint32_t kRegionSize = 0x2000000;  // regions 1 and 2
constexpr uint32_t kConnect = 1;             // command codes
constexpr uint32_t kDisconnect = 2;
constexpr uint32_t kTransfer = 3;
constexpr uint32_t kTransferToo = 4;  // the second transfer code, handled as 3
constexpr uint32_t kSucceeded = 0;    // result word
constexpr uint32_t kFailed = 0xFFFFFFFF;

// A cid's command block as the guest sees it: 16 bytes at region 1 + cid * 0x10.
struct GuestBlock {
    uint32_t command;   // +0x0
    uint32_t value;     // +0x4
    uint32_t result;    // +0x8
    uint32_t reserved;  // +0xc
};
static_assert(sizeof(GuestBlock) == 0x10, "one block every 16 bytes");

// Adds gl\full to the DLL search directories, once per process.
inline void UseFullDoubles() {
    static const bool added = tb::UseDllDirectory(gl_double::kFull);
    ASSERT_TRUE(added);
}

inline GuestBlock& BlockOf(const tb::Device& dev, uint32_t cid) {
    return *reinterpret_cast<GuestBlock*>(dev.Shared(1) + cid * 0x10);
}

inline uint32_t IrqCidOf(const tb::Device& dev) {
    return LoadWord(*reinterpret_cast<const uint32_t*>(dev.Shared(1) + kIrqCidOffset));
}

// Fills the cid's command word and rings the doorbell; the write's status.
inline int Ring(tb::Device& dev, uint32_t cid, uint32_t command) {
    StoreWord(BlockOf(dev, cid).command, command);
    return dev.Write32(kRegDoorbell, cid);
}

// The guest's acknowledge; the write's status.
inline int Acknowledge(tb::Device& dev, uint32_t value = 0) {
    return dev.Write32(kRegAck, value);
}

// Destroys the device under a time limit. A destructor that has not returned by then leaves a
// thread inside the library that no later test could run beside: the test program ends at once.
inline void DestroyWithin(tb::Device& dev) {
    if (!tb::DestructWithin(dev, kWaitMs)) {
        ADD_FAILURE() << "the destructor did not return 0 within " << kWaitMs << " ms";
        std::fflush(stdout);
        TerminateProcess(GetCurrentProcess(), 3);
    }
}

// A monitor of its own over this VM's registry, for tests of construction itself.
struct Construction {
    ~Construction() {
        if (built != nullptr) {
            DestroyWithin(*built);
        }
    }
    void SetMode(uint32_t mode) { registry.SetDword(tb::Key::Config, kGlMode, mode); }
    // Registers the records, clears the log and builds the device, placed when it was built.
    tb::Device& Build() {
        monitor.Register();
        tb::LogClear();
        built = &monitor.ConstructAndPlace("orvpgaipc");
        return *built;
    }

    tb::ScopedVmRegistry registry;  // outlives the monitor
    tb::Monitor monitor;
    tb::Device* built = nullptr;  // destroyed under a time limit before the monitor ends
};

// The device as the monitor builds it with GlMode 1, its regions placed; the log, the line's
// history and the double's record are cleared.
class GlPipeDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        UseFullDoubles();
        registry.SetDword(tb::Key::Config, kGlMode, 1);
        monitor.Register();
        dev = &monitor.ConstructAndPlace("orvpgaipc");
        ASSERT_EQ(0, dev->constructStatus());
        gl = gl_double::GlDouble(L"RU-Revizi-Devudu.dll");
        ASSERT_TRUE(gl.loaded());
        gl.Reset();
        tb::LogClear();
        dev->ClearIrqHistory();
    }
    void TearDown() override {
        if (dev != nullptr) {
            DestroyWithin(*dev);  // at once when the test destroyed it already
        }
    }

    PgaIpcState& state() const { return *dev->State<PgaIpcState>(); }
    GuestBlock& block(uint32_t cid) const { return BlockOf(*dev, cid); }
    uint32_t irqCid() const { return IrqCidOf(*dev); }
    int Ring(uint32_t cid, uint32_t command) const { return glpipe_test::Ring(*dev, cid, command); }
    int Acknowledge(uint32_t value = 0) const { return glpipe_test::Acknowledge(*dev, value); }
    // Connects the cid and forgets the double's record of it; the handle.
    void* Connect(uint32_t cid) const {
        EXPECT_EQ(0, Ring(cid, kConnect));
        const std::vector<gl_double::Call> calls = gl.Calls();
        void* handle = calls.size() > 1 ? calls[1].handle : nullptr;
        gl.Reset();
        return handle;
    }

    tb::ScopedVmRegistry registry;  // outlives the monitor
    tb::Monitor monitor;
    tb::Device* dev = nullptr;
    gl_double::GlDouble gl;
};

}  // namespace glpipe_test
