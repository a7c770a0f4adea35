// The audio device built, used and destroyed again and again in one process: every life uses the
// acknowledge event and the lock the first one made, starting with the event not signalled;
// the two events of its own are closed when it goes; and the back end is loaded once, with one
// reference however many devices used it.
#include <windows.h>

#include <string>

#include "testbench/child_process.h"
#include "testbench/handle_ledger.h"
#include "tests/audio/audio_fixture.h"

namespace {

using namespace audio_test;

bool HandleIsOpen(HANDLE handle) {
    DWORD flags = 0;
    return GetHandleInformation(handle, &flags) != 0;
}

// In a process of its own: the first life is the first audio device the library builds, and the
// back end's references are the library's alone.
TEST(AudioRebuild, EveryLifeReusesTheAckEventClosesItsOwnAndKeepsOneBackEndReference) {
    TB_RUN_IN_CHILD(L"Android_7");
    UseFullBackEnd();
    std::string heldAfterFirst;  // what the library holds once the first life has gone
    HANDLE firstAck = nullptr;
    CRITICAL_SECTION* firstLock = nullptr;
    for (int life = 0; life < 3; ++life) {
        SCOPED_TRACE(life);
        tb::Monitor monitor;
        tb::Device& dev = monitor.ConstructAndPlace("orvaudio");
        ASSERT_EQ(0, dev.constructStatus());
        const AudioState& s = *dev.State<AudioState>();
        if (life == 0) {
            firstAck = s.hToGIntrAckEvent;
            firstLock = s.lock;
        }
        EXPECT_EQ(firstAck, s.hToGIntrAckEvent) << "the acknowledge event made again";
        EXPECT_EQ(firstLock, s.lock) << "the lock made again";
        const HANDLE own[] = {s.gToHWaitEvent, s.gToHAckEvent};
        for (HANDLE event : own) {
            EXPECT_TRUE(HandleIsOpen(event));
        }

        // The last life's release and the guest's acknowledge after its end left the event set:
        // this life's sender still waits for an acknowledge of its own.
        {
            Sender sender(dev, 0x100u + life);
            ASSERT_TRUE(dev.WaitIrqLevel(1, kWaitMs));
            EXPECT_FALSE(sender.Returned(kStillMs)) << "released by an earlier life's set";
            ASSERT_EQ(0, dev.Write32(kRegAck, 0));
            EXPECT_TRUE(sender.Returned(kWaitMs));
        }

        DestroyWithin(dev);
        for (HANDLE event : own) {
            EXPECT_FALSE(HandleIsOpen(event)) << "an event of the device's own is left open";
        }
        EXPECT_TRUE(HandleIsOpen(s.hToGIntrAckEvent)) << "the acknowledge event serves the next";
        ASSERT_EQ(0, dev.Write32(kRegAck, 0));  // the guest acknowledges once more, too late
        const std::string held = tb::ledger::Describe(tb::ledger::Held());
        if (life == 0) {
            heldAfterFirst = held;
        }
        EXPECT_EQ(heldAfterFirst, held) << "a later life left something behind";
    }

    // The library's one reference: a single FreeLibrary unloads the back end.
    const HMODULE backEnd = Recorder::Module();
    ASSERT_NE(nullptr, backEnd);
    ASSERT_TRUE(FreeLibrary(backEnd));
    EXPECT_EQ(nullptr, Recorder::Module()) << "the back end was referenced more than once";
}

}  // namespace
