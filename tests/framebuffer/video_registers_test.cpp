// The frame-buffer device's register window: the geometry read from the registry at every read,
// the enable register, and the refusals with their lines.
#include <string>

#include "testbench/pci_checks.h"
#include "testbench/registry.h"
#include "tests/framebuffer/video_fixture.h"

namespace {

using namespace video_test;

TEST_F(VideoDevice, GeometryRegistersReadTheRegistryAtEveryRead) {
    tb::ScopedVmRegistry registry;
    for (uint32_t offset : {kRegWidth, kRegHeight, kRegDepth}) {
        EXPECT_EQ(0xFFFFFFFFu, dev->Read32(offset)) << "absent: offset " << offset;
    }
    registry.SetDword(tb::Key::FrameBuffer, L"GuestWidth", 1920);
    registry.SetDword(tb::Key::FrameBuffer, L"GuestHeight", 1080);
    registry.SetDword(tb::Key::FrameBuffer, L"Depth", 32);
    EXPECT_EQ(1920u, dev->Read32(kRegWidth));
    EXPECT_EQ(1080u, dev->Read32(kRegHeight));
    EXPECT_EQ(32u, dev->Read32(kRegDepth));

    registry.SetDword(tb::Key::FrameBuffer, L"GuestWidth", 1280);
    EXPECT_EQ(1280u, dev->Read32(kRegWidth)) << "the change is seen at the next read";
    registry.SetQword(tb::Key::FrameBuffer, L"GuestHeight", 720);
    EXPECT_EQ(0xFFFFFFFFu, dev->Read32(kRegHeight)) << "only a REG_DWORD counts";
    EXPECT_TRUE(tb::LogMessages().empty());
}

struct Refusal {
    const char* name;
    bool write;
    uint32_t offset;
    unsigned cb;
    std::string line;
};

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << r.name;
}

class VideoRefusals : public VideoDevice, public ::testing::WithParamInterface<Refusal> {};

TEST_P(VideoRefusals, AnswerMinusTwoWithTheirLine) {
    const Refusal& r = GetParam();
    tb::ExpectRefused(*dev, {r.write, r.offset, r.cb, r.line.c_str()});
    LetPassesGo(1);
    EXPECT_FALSE(tb::LogHas(kStarting)) << "a refused write enables nothing";
}

INSTANTIATE_TEST_SUITE_P(
    Window, VideoRefusals,
    ::testing::Values(
        Refusal{"ReadEnable", false, 0x00, 4, "Cannot read IOMEM offset 0"},
        Refusal{"ReadWidthTwoBytes", false, 0x04, 2, "Cannot read 2 bytes at IOMEM offset 4"},
        Refusal{"ReadUnaligned", false, 0x06, 4, "Cannot read IOMEM offset 6"},
        Refusal{"ReadPastDepth", false, 0x10, 4, "Cannot read IOMEM offset 16"},
        Refusal{"WriteWidth", true, 0x04, 4, "Cannot write IOMEM offset 4"},
        Refusal{"WriteHeight", true, 0x08, 4, "Cannot write IOMEM offset 8"},
        Refusal{"WriteDepth", true, 0x0c, 4, "Cannot write IOMEM offset 12"},
        Refusal{"WriteLastWord", true, 0x3c, 4, "Cannot write IOMEM offset 60"},
        Refusal{"WriteEnableOneByte", true, 0x00, 1, "Cannot write 1 bytes at IOMEM offset 0"}),
    CaseName<Refusal>);

TEST_F(VideoDevice, EnableOfZeroDoesNothing) {
    EXPECT_EQ(0, dev->Write32(kRegEnable, 0));
    Post(0x1000, LayoutOf(1), 64);
    LetPassesGo();
    EXPECT_TRUE(tb::LogMessages().empty()) << "no line, no thread";
    EXPECT_EQ(1u, LoadWord(GuestWord(kReadyAt)));
    EXPECT_TRUE(AllZero(mirror.view(), 0, kBufferSize)) << "the mirror stays as created";
}

// Any non-zero value enables; every enable logs its line, only the first starts the thread, and
// a later write of 0 does not stop it.
TEST_F(VideoDevice, EveryEnableLogsAndTheFirstStartsTheOnlyThread) {
    EXPECT_EQ(0, dev->Write32(kRegEnable, 0xFFFFFFFF));
    ASSERT_TRUE(WaitUntil([] { return tb::LogHas(kStarting); }));
    EXPECT_EQ(0, dev->Write32(kRegEnable, 1));
    EXPECT_EQ(0, dev->Write32(kRegEnable, 0));
    LetPassesGo(1);
    EXPECT_EQ((Lines{EnableLine(guest()), kStarting, EnableLine(guest())}), tb::LogMessages());

    Post(0x1000, LayoutOf(1), 64);
    EXPECT_TRUE(mirror.WaitReady(kWaitMs)) << "still copying";
    EXPECT_EQ(0, monitor.CallCount(tb::Op::PCISetIrq)) << "no interrupt, ever";
}

}  // namespace
