// The one construction failure the monitor cannot inject: the acknowledge event cannot be made.
// In a process of its own, where no GL pipe device made the event before.
#include <windows.h>

#include "testbench/child_process.h"
#include "testbench/failing_import.h"
#include "tests/glpipe/glpipe_fixture.h"

namespace {

using namespace glpipe_test;

TEST(GlPipeConstruction, EventThatCannotBeMadeFailsBeforeAnythingIsRegistered) {
    TB_RUN_IN_CHILD(tb::VmName());
    UseFullDoubles();
    Construction built;
    built.SetMode(1);
    built.monitor.Register();
    tb::LogClear();
    int status = 0;
    tb::Device* dev = nullptr;
    {
        const tb::FailingCreateEvent failing(1, ERROR_NOT_ENOUGH_MEMORY);
        ASSERT_TRUE(failing.armed());
        dev = &built.monitor.Construct("orvpgaipc");
        status = dev->constructStatus();
    }
    EXPECT_EQ(-8, status);
    EXPECT_EQ((Lines{tb::Format("%s: CreateEvent failed (%d)", "PgaIpcConstruct",
                                static_cast<int>(ERROR_NOT_ENOUGH_MEMORY))}),
              tb::LogMessages());
    EXPECT_TRUE(dev->calls().order.empty()) << "nothing is registered with the monitor";
    EXPECT_EQ(nullptr, GetModuleHandleW(L"RU-Revizi-Devudu.dll")) << "GlMode is not read";
    EXPECT_EQ(0, dev->Destruct());

    // The next construction makes the event, and its acknowledged interrupt works.
    tb::Monitor next;
    tb::Device& again = next.ConstructAndPlace("orvpgaipc");
    ASSERT_EQ(0, again.constructStatus());
    ASSERT_EQ(0, Ring(again, 5, kConnect));
    const gl_double::GlDouble gl(L"RU-Revizi-Devudu.dll");
    const uint32_t ticket = gl.StartRaise(5);
    ASSERT_NE(0u, ticket);
    ASSERT_TRUE(again.WaitIrqLevel(1, kWaitMs));
    EXPECT_FALSE(gl.Wait(ticket, kStillMs));
    EXPECT_EQ(0, Acknowledge(again));
    EXPECT_TRUE(gl.Wait(ticket, kWaitMs));
    DestroyWithin(again);
}

}  // namespace
