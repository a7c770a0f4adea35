// The camera device with a front-end process: start and stop as the streaming bit changes, slots
// filled at the guest's request, the forced stop when the front end has gone, and front ends that
// misbehave.
#include <atomic>
#include <thread>

#include "testbench/camera/pipe_client.h"
#include "tests/camera/camera_fixture.h"

namespace {

using namespace camera_test;

// Writes the streaming bit until one write has to give up on a front end that never reads: that
// front end is then the current one.
bool UntilAStreamingWriteGivesUp(tb::Device& dev) {
    return tb::WaitUntil(
        [&] {
            const ULONGLONG start = GetTickCount64();
            dev.Write32(kRegControl, kStreaming);
            return GetTickCount64() - start >= CameraManager::Connection::kWriteTimeoutMs - 50;
        },
        kWaitMs);
}

TEST_F(CameraDevice, StreamingFillsTheRequestedSlotAndRaisesTheLine) {
    CAMERA_TEST_IN_CHILD();
    Build(1);
    FrontEnd frontEnd(L"stream width=640 height=480 frames=1 bytes=614400 first=7");
    ASSERT_TRUE(frontEnd.started());
    ASSERT_EQ(0, dev->Write32(kRegWidth, 640));
    ASSERT_EQ(0, dev->Write32(kRegHeight, 480));
    ASSERT_TRUE(StartStreaming());
    EXPECT_EQ(0x3u, dev->Read32(kRegControl));

    // What the guest sees as the line is set: slot word 3 and the status register.
    dev->ObserveIrq([this](int) { return std::vector<uint32_t>{SlotWord(3), state().status}; });
    // The status bits the guest keeps stay as they are when the device sets bit 0.
    ASSERT_EQ(0, dev->Write32(kRegStatus, 0xF0F0F0F0));
    SetSlotWord(3, 0xAA);
    ASSERT_EQ(0, dev->Write32(kRegRequest, 3));
    // Requested (0), unless the frame announced right after the start message filled it already.
    EXPECT_NE(0xAAu, SlotWord(3));
    ASSERT_TRUE(dev->WaitIrqLevel(1, 10000));
    EXPECT_EQ(kFilled, SlotWord(3));
    EXPECT_EQ(0xF0F0F0F1u, dev->Read32(kRegStatus));
    EXPECT_TRUE(SlotHoldsFrame(3, 7, kSlotBytes)) << "at region 2 offset 0x1C2000";
    const std::vector<tb::Device::IrqSnapshot> seen = dev->irqSnapshots();
    ASSERT_EQ(2u, seen.size()) << "the status write's, then the filled slot's";
    EXPECT_EQ(1, seen[1].level);
    EXPECT_EQ((std::vector<uint32_t>{kFilled, 0xF0F0F0F1u}), seen[1].seen)
        << "the slot word and the status bit come before the line";
    dev->ObserveIrq(nullptr);

    // Off again: the front end checks the stop message and ends.
    ASSERT_EQ(0, dev->Write32(kRegControl, kIrqEnable));
    EXPECT_EQ(0u, frontEnd.Wait(kFrontEndMs));
    ASSERT_EQ(0, dev->Write32(kRegStatus, 0));
    EXPECT_EQ(0, dev->irqLevel());
    EXPECT_TRUE(tb::LogMessages().empty());
}

TEST_F(CameraDevice, FourRequestsAreFilledInOrderByFourFrames) {
    CAMERA_TEST_IN_CHILD();
    Build(1);
    FrontEnd frontEnd(L"stream frames=4 bytes=100000 first=1 stop=0");
    ASSERT_TRUE(StartStreaming(kStreaming));
    for (uint32_t i = 0; i < 4; ++i) {
        ASSERT_EQ(0, dev->Write32(kRegRequest, i));
    }
    ASSERT_TRUE(tb::WaitUntil([&] { return SlotWord(3) == kFilled; }, kWaitMs));
    for (uint32_t i = 0; i < 4; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kFilled, SlotWord(i));
        EXPECT_TRUE(SlotHoldsFrame(i, 1 + i, 100000));
    }
    EXPECT_EQ(0, dev->irqLevel()) << "interrupt not enabled";
    EXPECT_EQ(1u, state().status);
    EXPECT_EQ(0u, frontEnd.Wait(kFrontEndMs));
}

TEST_F(CameraDevice, ControlWritesSendStartAndStopOnlyWhenTheBitChanges) {
    CAMERA_TEST_IN_CHILD();
    Build(1);
    FrontEnd frontEnd(L"hold hold_ms=15000 until=2");
    ASSERT_TRUE(StartStreaming(kStreaming));
    ASSERT_EQ(0, dev->Write32(kRegControl, kStreaming));
    ASSERT_EQ(0, dev->Write32(kRegControl, kStreaming | 0x100));
    ASSERT_EQ(0, dev->Write32(kRegControl, 0));
    EXPECT_EQ(2u, frontEnd.Wait(kFrontEndMs)) << "one start, one stop";
    EXPECT_EQ(0u, dev->Read32(kRegControl));
}

TEST_F(CameraDevice, StopReadsZeroEvenWhenTheFrontEndHasGone) {
    CAMERA_TEST_IN_CHILD();
    Build(1);
    FrontEnd frontEnd(L"hold hold_ms=15000 until=1");
    ASSERT_TRUE(StartStreaming(kStreaming));
    EXPECT_EQ(1u, frontEnd.Wait(kFrontEndMs));
    ASSERT_EQ(0, dev->Write32(kRegControl, 0));
    EXPECT_EQ(0u, dev->Read32(kRegControl));
}

TEST_F(CameraDevice, AFrontEndThatNeverReadsLeavesStreamingOff) {
    CAMERA_TEST_IN_CHILD();
    Build(1);
    FrontEnd frontEnd(L"silent hold_ms=15000");
    // Connected, but the start message is never taken: the write gives up, bit 1 stays 0.
    ASSERT_TRUE(UntilAStreamingWriteGivesUp(*dev));
    EXPECT_EQ(0u, dev->Read32(kRegControl));
}

// Found by the fuzzer: a front end that stops reading held the guest's control write for the
// whole of a one-second write timeout, and a second vCPU's write queued behind it for longer.
TEST_F(CameraDevice, AFrontEndThatNeverReadsHoldsNoRegisterWriteForASecond) {
    CAMERA_TEST_IN_CHILD();
    Build(1);
    FrontEnd frontEnd(L"silent hold_ms=15000");
    ASSERT_TRUE(UntilAStreamingWriteGivesUp(*dev));
    // Two of the monitor's threads at once: the second waits for the first's message to give up.
    constexpr ULONGLONG kRegisterAccessLimitMs = 1000;
    std::atomic<ULONGLONG> otherMs{0};
    std::thread other([&] {
        const ULONGLONG start = GetTickCount64();
        dev->Write32(kRegControl, kStreaming);
        otherMs = GetTickCount64() - start;
    });
    const ULONGLONG start = GetTickCount64();
    dev->Write32(kRegControl, kStreaming);
    const ULONGLONG ownMs = GetTickCount64() - start;
    other.join();
    EXPECT_LT(ownMs, kRegisterAccessLimitMs);
    EXPECT_LT(otherMs.load(), kRegisterAccessLimitMs);
    EXPECT_EQ(0u, dev->Read32(kRegControl));
}

TEST_F(CameraDevice, RequestAfterTheFrontEndClosedForcesStreamingOff) {
    CAMERA_TEST_IN_CHILD();
    Build(1);
    FrontEnd frontEnd(L"hold hold_ms=15000 until=1");
    ASSERT_TRUE(StartStreaming());
    EXPECT_EQ(1u, frontEnd.Wait(kFrontEndMs)) << "only the start message";
    // The worker closes the connection and with it the request port; a request then cannot go.
    SetSlotWord(1, 0xAA);
    ASSERT_TRUE(tb::WaitUntil(
        [&] {
            tb::LogClear();
            dev->Write32(kRegRequest, 1);
            return (dev->Read32(kRegControl) & kStreaming) == 0;
        },
        kWaitMs));
    EXPECT_EQ(Lines{kForcedStop}, tb::LogMessages());
    EXPECT_EQ(kIrqEnable, dev->Read32(kRegControl));
    EXPECT_EQ(0u, SlotWord(1)) << "requested, never filled";
    EXPECT_TRUE(dev->irqHistory().empty());
}

// Front ends that misbehave; after each the guest is served by a well-behaved one.
TEST_F(CameraDevice, HostileFrontEndsNeverReachPastTheSlotsAndTheWorkerKeepsServing) {
    CAMERA_TEST_IN_CHILD();
    Build(1);
    const wchar_t* const kHostile[] = {
        L"oversize",
        L"oversize delay_ms=200",
        L"stream frames=3 bytes=64 msglen=8 stop=0",
        L"stream frames=3 bytes=64 msglen=60 stop=0",
        L"garbage frames=16",
        L"stream frames=4 bytes=4096 announce=0xFFFFFFFF stop=0",
        L"stream frames=4 bytes=4096 announce=0x96001 stop=0",
        L"cycle count=20",
    };
    for (const wchar_t* mode : kHostile) {
        SCOPED_TRACE(testing::Message() << mode);
        FrontEnd hostile(mode);
        ASSERT_TRUE(hostile.started());
        // The guest streams and asks for every slot while the front end does its worst.
        do {
            dev->Write32(kRegControl, kStreaming);
            for (uint32_t i = 0; i < 4; ++i) {
                dev->Write32(kRegRequest, i);
            }
        } while (!hostile.Exited(50));
        hostile.Wait(kFrontEndMs);
        dev->Write32(kRegControl, 0);
    }
    // Everything announced past the slot was cut to it: the bytes behind slot 3 are the guard
    // page's, and the monitor process is still here. A well-behaved front end is served.
    FrontEnd good(L"stream frames=1 bytes=2048 first=40");
    ASSERT_TRUE(StartStreaming(kStreaming));
    for (uint32_t i = 0; i < 4; ++i) {
        SetSlotWord(i, 0xAA);
    }
    ASSERT_EQ(0, dev->Write32(kRegRequest, 0));
    ASSERT_TRUE(tb::WaitUntil([&] { return SlotWord(0) == kFilled; }, kWaitMs));
    EXPECT_TRUE(SlotHoldsFrame(0, 40, 2048));
    ASSERT_EQ(0, dev->Write32(kRegControl, 0));
    EXPECT_EQ(0u, good.Wait(kFrontEndMs));
}

TEST_F(CameraDevice, TwoFrontEndsAtOnceStartGoesToTheLastToConnect) {
    CAMERA_TEST_IN_CHILD();
    Build(1);
    FrontEnd first(L"hold hold_ms=30000");
    ASSERT_TRUE(StartStreaming(kStreaming));
    ASSERT_EQ(0, dev->Write32(kRegControl, 0));
    FrontEnd second(L"stream frames=1 bytes=1000 first=3");
    // Starts reach the first until the second has connected; only the second answers with a
    // frame. The guest stops and starts again until a frame comes.
    ASSERT_TRUE(tb::WaitUntil(
        [&] {
            dev->Write32(kRegControl, kStreaming);
            dev->Write32(kRegRequest, 0);
            if (tb::WaitUntil([&] { return SlotWord(0) == kFilled; }, 1000)) {
                return true;
            }
            dev->Write32(kRegControl, 0);
            return false;
        },
        kWaitMs));
    EXPECT_TRUE(SlotHoldsFrame(0, 3, 1000));
    ASSERT_EQ(0, dev->Write32(kRegControl, 0));
    EXPECT_EQ(0u, second.Wait(kFrontEndMs));
    // The second's close ends streaming for both, though the first is still connected.
    EXPECT_FALSE(first.Exited(0));
    ASSERT_TRUE(tb::WaitUntil(
        [&] {
            dev->Write32(kRegControl, kStreaming);
            return (dev->Read32(kRegControl) & kStreaming) == 0;
        },
        kWaitMs));
}

TEST_F(CameraDevice, GuestStatusWritesAndFilledSlotsNeverLeaveTheLineStale) {
    CAMERA_TEST_IN_CHILD();
    Build(1);
    FrontEnd frontEnd(L"stream frames=60 bytes=256 stop=0");
    ASSERT_TRUE(StartStreaming());
    // The guest clears the status as fast as it can while the worker sets it for each frame.
    for (uint32_t i = 0; i < kSlots; ++i) {
        ASSERT_EQ(0, dev->Write32(kRegRequest, i));
    }
    uint32_t filled = 0;
    while (!frontEnd.Exited(0)) {
        for (uint32_t i = 0; i < kSlots; ++i) {
            if (SlotWord(i) == kFilled) {
                dev->Write32(kRegRequest, i);
                ++filled;
            }
        }
        dev->Write32(kRegStatus, 0);
    }
    EXPECT_EQ(0u, frontEnd.Wait(kFrontEndMs));
    // Whichever side came last, the line is what control and status say now.
    EXPECT_EQ(static_cast<int>(state().control & state().status & 1u), dev->irqLevel());
    EXPECT_GT(filled, 0u);
}

// Destruction stops the worker whenever construction started it, whatever "Camera" reads by then:
// the monitor frees the device's memory once the destructor has returned, and a worker still
// serving would copy the next frame into it for a request the guest left waiting.
struct DestructionCase {
    const char* name;
    uint32_t cameraAtDestruction;
};
void PrintTo(const DestructionCase& c, std::ostream* out) {
    *out << c.name;
}

class CameraDestruction : public CameraDevice,
                          public ::testing::WithParamInterface<DestructionCase> {};

TEST_P(CameraDestruction, StopsTheWorkerSoThatNoFrameReachesTheDestroyedDevice) {
    CAMERA_TEST_IN_CHILD();
    Build(1);
    // A front end in this process, so that it announces its frame exactly after destruction.
    PipeClient client;
    ASSERT_TRUE(tb::WaitUntil([&] { return client.Open(); }, kWaitMs));
    ASSERT_NE(nullptr, client.Section()) << "opened while the manager still holds it";
    client.ArmRead();
    ASSERT_TRUE(StartStreaming());
    ASSERT_EQ(0, dev->Write32(kRegRequest, 0));  // a request now waits in the manager
    registry.SetDword(tb::Key::Config, L"Camera", GetParam().cameraAtDestruction);
    tb::LogClear();
    ASSERT_TRUE(tb::DestructWithin(*dev, 3000));
    EXPECT_EQ(Lines{tb::Format("%s -> %p", "CameraDestruct", dev->ins())}, tb::LogMessages());
    dev->RevokeMemory();

    client.PlaceFrame(1, 4096);
    client.Announce(3, 4096, 300);  // nobody reads it once the worker has gone
    // A worker still serving takes the message and the request at once, copies the frame into
    // the freed slot and clears the ready word: that faults.
    EXPECT_FALSE(tb::WaitUntil([&] { return client.ReadyWord() == 0; }, 500)) << "served";
}

const DestructionCase kDestructionCases[] = {
    {"CameraStillOn", 1},
    {"CameraSwitchedOff", 0},
};
INSTANTIATE_TEST_SUITE_P(Camera, CameraDestruction, ::testing::ValuesIn(kDestructionCases),
                         [](const ::testing::TestParamInfo<DestructionCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
