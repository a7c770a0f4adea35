// A hostile front end and a well-behaved one connect and drop a hundred times each while the
// guest streams: the worker keeps serving, and the process holds as many handles afterwards as
// before.
#include "tests/camera/camera_fixture.h"

namespace {

using namespace camera_test;

// Open handles of this process, found by asking about every small handle value.
size_t OpenHandleCount() {
    size_t count = 0;
    for (uintptr_t value = 4; value < 0x10000; value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
        }
    }
    return count;
}

TEST_F(CameraDevice, SoakHostileAndWellBehavedFrontEndsComeAndGo) {
    CAMERA_TEST_IN_CHILD();
    Build(1);
    // One whole session first, so that whatever the system sets up on first use is counted in.
    {
        FrontEnd warmUp(L"stream frames=1 bytes=64");
        ASSERT_TRUE(StartStreaming(kStreaming));
        ASSERT_EQ(0, dev->Write32(kRegRequest, 0));
        ASSERT_TRUE(tb::WaitUntil([&] { return SlotWord(0) == kFilled; }, kWaitMs));
        ASSERT_EQ(0, dev->Write32(kRegControl, 0));
        ASSERT_EQ(0u, warmUp.Wait(kFrontEndMs));
    }
    const size_t handlesBefore = OpenHandleCount();

    size_t filled = 0;
    {
        FrontEnd hostile(L"soak count=100");
        FrontEnd wellBehaved(L"cycle count=100 bytes=4096");
        ASSERT_TRUE(hostile.started() && wellBehaved.started());
        uint32_t slot = 0;
        const ULONGLONG deadline = GetTickCount64() + 120000;
        while (!(hostile.Exited(0) && wellBehaved.Exited(0)) && GetTickCount64() < deadline) {
            // The guest: streaming on whenever a start can go out, one slot asked for at a time.
            if ((dev->Read32(kRegControl) & kStreaming) == 0) {
                dev->Write32(kRegControl, kStreaming);
            }
            if (SlotWord(slot) == kFilled) {
                ++filled;
            }
            SetSlotWord(slot, 0xAA);
            dev->Write32(kRegRequest, slot);
            slot = (slot + 1) % kSlots;
            wellBehaved.Exited(2);
        }
        EXPECT_EQ(0u, hostile.Wait(kFrontEndMs));
        EXPECT_EQ(0u, wellBehaved.Wait(kFrontEndMs)) << "every connect was accepted";
        dev->Write32(kRegControl, 0);
    }
    // Still serving.
    {
        FrontEnd after(L"stream frames=4 bytes=614400 first=60");
        ASSERT_TRUE(StartStreaming(kStreaming));
        for (uint32_t i = 0; i < kSlots; ++i) {
            ASSERT_EQ(0, dev->Write32(kRegRequest, i));
        }
        ASSERT_TRUE(tb::WaitUntil([&] { return SlotWord(3) == kFilled; }, kWaitMs));
        for (uint32_t i = 0; i < kSlots; ++i) {
            EXPECT_TRUE(SlotHoldsFrame(i, 60 + i, kSlotBytes)) << i;
        }
        ASSERT_EQ(0, dev->Write32(kRegControl, 0));
        ASSERT_EQ(0u, after.Wait(kFrontEndMs));
    }
    // Every connection is closed once the worker has seen its front end go. The count before
    // may still hold the warm-up's connection, if the worker had not yet seen that front end go.
    EXPECT_TRUE(tb::WaitUntil([&] { return OpenHandleCount() <= handlesBefore; }, kWaitMs))
        << OpenHandleCount() << " handles, " << handlesBefore << " before";
    EXPECT_GT(filled, 0u) << "frames reached the guest during the soak";
}

}  // namespace
