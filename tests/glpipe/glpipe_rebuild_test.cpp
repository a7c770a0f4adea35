// The GL pipe device built, used and destroyed again and again in one process, with either
// rendering library: every life uses the interrupt lock and event the first one made, and each
// library is loaded once, with one reference however many devices used it.
#include <windows.h>

#include <string>

#include "testbench/child_process.h"
#include "testbench/handle_ledger.h"
#include "tests/glpipe/glpipe_fixture.h"

namespace {

using namespace glpipe_test;

// In a process of its own: the library's references to the doubles are its alone.
TEST(GlPipeRebuild, EachLibraryKeepsOneReferenceHoweverOftenTheDeviceIsBuilt) {
    TB_RUN_IN_CHILD(tb::VmName());
    UseFullDoubles();
    const wchar_t* const kLibraries[] = {L"RU-Revizi-Devudu.dll", L"libPipeRaster.dll"};
    CRITICAL_SECTION* firstLock = nullptr;
    HANDLE firstEvent = nullptr;
    // What the library holds once a life of each mode has gone: every later life leaves that.
    std::string heldOnceBothServed;
    const uint32_t modes[] = {1, 2, 1, 2, 1};
    for (size_t life = 0; life < sizeof(modes) / sizeof(modes[0]); ++life) {
        const uint32_t mode = modes[life];
        SCOPED_TRACE(life);
        Construction built;
        built.SetMode(mode);
        tb::Device& dev = built.Build();
        ASSERT_EQ(0, dev.constructStatus());
        const PgaIpcState& s = *dev.State<PgaIpcState>();
        if (firstLock == nullptr) {
            firstLock = s.irqLock;
            firstEvent = s.ackEvent;
        }
        EXPECT_EQ(firstLock, s.irqLock) << "the lock made again";
        EXPECT_EQ(firstEvent, s.ackEvent) << "the event made again";

        // The mode's library serves the connection.
        const gl_double::GlDouble gl(kLibraries[mode - 1]);
        ASSERT_TRUE(gl.loaded());
        gl.Reset();
        ASSERT_EQ(0, Ring(dev, 5, kConnect));
        EXPECT_EQ(kSucceeded, BlockOf(dev, 5).result);
        ASSERT_EQ(0, Ring(dev, 5, kDisconnect));
        EXPECT_EQ((std::vector<Fn>{Fn::kServerUpdateStats, Fn::kSocketCreate,
                                   Fn::kRendererHandleConnection, Fn::kServerUpdateStats,
                                   Fn::kSocketIpcDisconnect}),
                  gl.CalledFns());
        DestroyWithin(dev);
        const std::string held = tb::ledger::Describe(tb::ledger::Held());
        if (life == 1) {
            heldOnceBothServed = held;
        }
        if (life >= 1) {
            EXPECT_EQ(heldOnceBothServed, held) << "a later life left something behind";
        }
    }

    // The library's one reference to each: a single FreeLibrary unloads it.
    for (const wchar_t* library : kLibraries) {
        const HMODULE module = GetModuleHandleW(library);
        ASSERT_NE(nullptr, module);
        ASSERT_TRUE(FreeLibrary(module));
        EXPECT_EQ(nullptr, GetModuleHandleW(library)) << "referenced more than once";
    }
}

}  // namespace
