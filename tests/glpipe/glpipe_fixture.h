// What the GL pipe device's tests share: the double's folders, a device built with GlMode 1 over
// the full double, and the guest's view of the command blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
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

namespace glpipe_test {

using Lines = std::vector<std::string>;
using gl_double::Fn;

constexpr wchar_t kGlMode[] = L"GlMode";
constexpr char kReadModeLine[] = "PgaReadRegConfigDWORD(%S\\%s) = %d";
constexpr char kFailedToRead[] = "FATAL: Failed to read GlMode. Exiting...\n";
constexpr DWORD kWaitMs = 5000;  // a wait that should end at once
constexpr DWORD kStillMs = 100;  // how long a raise is watched not returning

// Adds gl\full to the DLL search directories, once per process.
inline void UseFullDoubles() {
    static const bool added = tb::UseDllDirectory(gl_double::kFull);
    ASSERT_TRUE(added);
}

inline PgaIpcCommand& BlockOf(const tb::Device& dev, uint32_t cid) {
    return reinterpret_cast<PgaIpcCommand*>(dev.Shared(1))[cid];
}

inline uint32_t IrqCidOf(const tb::Device& dev) {
    return LoadWord(*reinterpret_cast<const uint32_t*>(dev.Shared(1) + kPgaIrqCidOffset));
}

// Fills the cid's command word and rings the doorbell; the write's status.
inline int Ring(tb::Device& dev, uint32_t cid, uint32_t command) {
    StoreWord(BlockOf(dev, cid).command, command);
    return dev.Write32(kPgaRegDoorbell, cid);
}

// A monitor of its own over this VM's registry, for tests of construction itself.
struct Construction {
    void SetMode(uint32_t mode) { registry.SetDword(tb::Key::Config, kGlMode, mode); }
    // Registers the records, clears the log and builds the device, placed when it was built.
    tb::Device& Build() {
        monitor.Register();
        tb::LogClear();
        return monitor.ConstructAndPlace("orvpgaipc");
    }

    tb::ScopedVmRegistry registry;  // outlives the monitor, which destroys the device
    tb::Monitor monitor;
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

    PgaIpcState& state() const { return *dev->State<PgaIpcState>(); }
    PgaIpcCommand& block(uint32_t cid) const { return BlockOf(*dev, cid); }
    uint32_t irqCid() const { return IrqCidOf(*dev); }
    int Ring(uint32_t cid, uint32_t command) const { return glpipe_test::Ring(*dev, cid, command); }
    // Connects the cid and forgets the double's record of it; the handle.
    void* Connect(uint32_t cid) const {
        EXPECT_EQ(0, Ring(cid, kPgaCmdConnect));
        const std::vector<gl_double::Call> calls = gl.Calls();
        void* handle = calls.size() > 1 ? calls[1].handle : nullptr;
        gl.Reset();
        return handle;
    }

    tb::ScopedVmRegistry registry;  // outlives the monitor, which destroys the device
    tb::Monitor monitor;
    tb::Device* dev = nullptr;
    gl_double::GlDouble gl;
};

}  // namespace glpipe_test
