// The audio exports: the data areas they hand out, the capture-buffer size test, and what they do
// while no device exists.
#include <ostream>

#include "testbench/child_process.h"
#include "tests/audio/audio_fixture.h"

namespace {

using namespace audio_test;

struct CaptureCase {
    const char* name;
    uint32_t size;
    bool granted;
};

void PrintTo(const CaptureCase& c, std::ostream* os) {
    *os << c.name;
}

class AudioCaptureBuffer : public AudioDevice, public ::testing::WithParamInterface<CaptureCase> {};

TEST_P(AudioCaptureBuffer, IsGrantedUpTo128KiB) {
    const CaptureCase& c = GetParam();
    void* buffer = Audio().allocCaptureBuffer(c.size);
    if (c.granted) {
        EXPECT_EQ(static_cast<void*>(region() + 0x1000), buffer);
        EXPECT_TRUE(tb::LogMessages().empty());
    } else {
        EXPECT_EQ(nullptr, buffer);
        EXPECT_EQ((Lines{tb::Format(kCaptureSizeLine, static_cast<int>(c.size))}),
                  tb::LogMessages());
    }
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, AudioCaptureBuffer,
    ::testing::Values(CaptureCase{"Zero", 0, true}, CaptureCase{"One", 1, true},
                      CaptureCase{"Whole", 0x20000, true}, CaptureCase{"OneMore", 0x20001, false},
                      CaptureCase{"Largest", 0xFFFFFFFFu, false},
                      CaptureCase{"SignBit", 0x80000000u, false}),
    [](const ::testing::TestParamInfo<CaptureCase>& info) { return std::string(info.param.name); });

TEST_F(AudioDevice, AddressExportsHandOutTheFixedAreasOnEveryCall) {
    for (int call = 0; call < 2; ++call) {
        EXPECT_EQ(static_cast<void*>(region() + 0x800), Audio().allocCaptureControl());
        EXPECT_EQ(static_cast<void*>(region() + 0xC00), Audio().allocPlaybackControl());
        EXPECT_EQ(static_cast<void*>(region() + 0x21000), Audio().getPlaybackBuffer());
        EXPECT_EQ(static_cast<void*>(region() + 0x1000), Audio().allocCaptureBuffer(0x100));
        Audio().freeCaptureBuffer(region() + 0x1000);
        Audio().freeCaptureControl(region() + 0x800);
        Audio().freePlaybackControl(nullptr);
    }
    EXPECT_TRUE(tb::LogMessages().empty());
    EXPECT_TRUE(dev->irqHistory().empty());
}

// Without a device every export answers at once and touches nothing.
void ExpectNoDevice() {
    EXPECT_EQ(nullptr, Audio().allocCaptureBuffer(0x100));
    EXPECT_EQ(nullptr, Audio().allocCaptureBuffer(0x20001));
    EXPECT_EQ(nullptr, Audio().allocCaptureControl());
    EXPECT_EQ(nullptr, Audio().allocPlaybackControl());
    EXPECT_EQ(nullptr, Audio().getPlaybackBuffer());
    Audio().freeCaptureBuffer(nullptr);
    Audio().freeCaptureControl(nullptr);
    Audio().freePlaybackControl(nullptr);
    SendReturningAtOnce(7);
    EXPECT_TRUE(tb::LogMessages().empty());
}

// In a fresh process the exports are called before any device was built, after a failed
// construction and after destruction.
TEST(AudioExports, AnswerNothingBeforeConstructionAfterAFailedOneAndAfterDestruction) {
    TB_RUN_IN_CHILD(L"Android_6");
    tb::LogClear();
    {
        SCOPED_TRACE("before construction");
        ExpectNoDevice();
    }
    ASSERT_TRUE(tb::UseDllDirectory(audio_double::kFull));
    tb::Monitor monitor;
    monitor.Register();
    {
        SCOPED_TRACE("after a failed construction");
        monitor.FailCall(tb::Op::PCIIORegionRegister, 2, -11);
        tb::Device& failed = monitor.Construct("orvaudio");
        ASSERT_EQ(-11, failed.constructStatus());
        tb::LogClear();
        ExpectNoDevice();
        EXPECT_EQ(0, failed.Destruct());
    }
    tb::Monitor second;
    second.Register();
    tb::Device& dev = second.ConstructAndPlace("orvaudio");
    ASSERT_EQ(0, dev.constructStatus());
    EXPECT_NE(nullptr, Audio().getPlaybackBuffer());
    DestroyWithin(dev);
    dev.ClearIrqHistory();
    tb::LogClear();
    {
        SCOPED_TRACE("after destruction");
        ExpectNoDevice();
        EXPECT_TRUE(dev.irqHistory().empty()) << "no command was sent";
    }
}

}  // namespace
