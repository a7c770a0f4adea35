// The copy thread: which frames it takes, what reaches the mirror and in what order, what a
// hostile header can make it touch (nothing outside either buffer: the test monitor's guard pages
// around the frame buffer make a stray access fault), and how it stops.
#include <atomic>
#include <ostream>
#include <thread>
#include <vector>

#include "testbench/failing_import.h"
#include "tests/framebuffer/video_fixture.h"

namespace {

using namespace video_test;

constexpr uint32_t kEnd = kBufferSize;

// Expects the mirror to hold the frame just delivered: the guest's header but for the ready
// word, the pixel range equal to the guest's, every other byte still zero.
void ExpectDelivered(uint8_t* guest, uint8_t* mirror, uint64_t from, uint64_t count) {
    EXPECT_EQ(0u, WordAt(guest, kReadyAt)) << "the guest's frame is taken";
    EXPECT_EQ(1u, WordAt(mirror, kReadyAt));
    EXPECT_EQ(0, std::memcmp(guest, mirror, 20)) << "the header's first five words";
    if (count != 0) {
        const uint64_t pixelsFrom = from < kHeaderSize ? kHeaderSize : from;
        EXPECT_EQ(0, std::memcmp(guest + pixelsFrom, mirror + pixelsFrom,
                                 static_cast<size_t>(from + count - pixelsFrom)));
        EXPECT_TRUE(AllZero(mirror, kHeaderSize, static_cast<size_t>(from)));
        EXPECT_TRUE(AllZero(mirror, static_cast<size_t>(from + count), kBufferSize));
    } else {
        EXPECT_TRUE(AllZero(mirror, kHeaderSize, kBufferSize)) << "no pixel byte";
    }
}

struct FrameCase {
    const char* name;
    uint32_t dataOffset, layout, pitch;
    bool delivered;
    uint64_t count;  // bytes copied when delivered
};

void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

class VideoFrames : public VideoDevice, public ::testing::WithParamInterface<FrameCase> {};

TEST_P(VideoFrames, AreCopiedWithinBothBuffersOrNotAtAll) {
    const FrameCase& c = GetParam();
    Fill(guest() + kHeaderSize, kBufferSize - kHeaderSize, 3);
    Enable();
    Post(c.dataOffset, c.layout, c.pitch);
    if (c.delivered) {
        ASSERT_TRUE(mirror.WaitReady(kWaitMs));
        ExpectDelivered(guest(), mirror.view(), c.dataOffset, c.count);
    } else {
        ASSERT_TRUE(WaitGuestTaken());
        LetPassesGo(1);
        EXPECT_TRUE(AllZero(mirror.view(), 0, kBufferSize)) << "nothing of it is written";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Headers, VideoFrames,
    ::testing::Values(
        FrameCase{"OneLine", 0x1000, 0x40, 4096, true, 4096},
        // Bits 0 to 5 and 19 to 31 of the layout are carried, not counted.
        FrameCase{"FullHdWithOtherLayoutBits", 0x1000, 0xFFF80000u | LayoutOf(1080) | 0x3f, 7680,
                  true, 8294400},
        FrameCase{"OnlyBitsOutsideTheLineCount", 0x1000, 0xFFF8003Fu, 4096, true, 0},
        FrameCase{"PitchZero", 0x1000, LayoutOf(1080), 0, true, 0},
        FrameCase{"CountZeroAnywhere", 0xFFFFFFFFu, 0, 4096, true, 0},
        FrameCase{"EndsAtTheBufferEnd", kEnd - 8192, LayoutOf(2), 4096, true, 8192},
        FrameCase{"WholeBuffer", 0, LayoutOf(4558), 4096, true, kBufferSize},
        FrameCase{"OneBytePastTheEnd", kEnd - 8191, LayoutOf(2), 4096, false, 0},
        FrameCase{"OffsetPastTheEnd", kEnd, LayoutOf(1), 1, false, 0},
        FrameCase{"OffsetPlusCountWrapsIn32Bits", 0xFFFFF000u, LayoutOf(2), 4096, false, 0},
        // The count is the header's own 32-bit product: 2 lines of 0x80000000 bytes count 0,
        // 2 lines of 0x80000800 bytes count 0x1000.
        FrameCase{"CountWrapsToZero", 0x1000, LayoutOf(2), 0x80000000u, true, 0},
        FrameCase{"CountWrapsToOnePage", 0x1000, LayoutOf(2), 0x80000800u, true, 0x1000},
        FrameCase{"LargestCount", 0, LayoutOf(8191), 0xFFFFFFFFu, false, 0}),
    CaseName<FrameCase>);

// No magic, or no ready word: nothing is taken or copied, however long it stays. The same header
// made right is delivered, so the thread was looking all along.
TEST_F(VideoDevice, NoMagicOrNoReadyWordIsLeftAlone) {
    Fill(guest() + 0x1000, 4096, 1);
    Enable();
    Post(0x1000, LayoutOf(1), 4096, 1, 0x76766F72);  // the magic's bytes the wrong way round
    LetPassesGo();
    EXPECT_EQ(1u, LoadWord(GuestWord(kReadyAt))) << "the ready word is not touched";
    EXPECT_TRUE(AllZero(mirror.view(), 0, kBufferSize));

    Post(0x1000, LayoutOf(1), 4096, 0);
    LetPassesGo();
    EXPECT_TRUE(AllZero(mirror.view(), 0, kBufferSize));

    StoreWord(GuestWord(kReadyAt), 1);
    ASSERT_TRUE(mirror.WaitReady(kWaitMs));
    ExpectDelivered(guest(), mirror.view(), 0x1000, 4096);
}

// The magic as the guest's driver writes it: the bytes of "vvro", the characters of "orvv" read
// as one number with the first in the most significant byte. The mirror carries the same bytes.
TEST_F(VideoDevice, MagicIsTheBytesOfOrvvLastCharacterFirst) {
    Fill(guest() + 0x1000, 4096, 2);
    Enable();
    Post(0x1000, LayoutOf(1), 4096, 0, 0);
    const uint8_t magic[4] = {0x76, 0x76, 0x72, 0x6F};
    std::memcpy(guest(), magic, 4);
    StoreWord(GuestWord(kReadyAt), 1);
    ASSERT_TRUE(mirror.WaitReady(kWaitMs));
    EXPECT_EQ(0, std::memcmp(mirror.view(), magic, 4));
    ExpectDelivered(guest(), mirror.view(), 0x1000, 4096);
}

// The library's memcpy, watched through its import table: what the mirror's magic and ready
// words read (through this test's own view) when the copy of the watched source begins and ends.
class PixelCopyWatch {
  public:
    struct Seen {
        uint32_t magic, ready;
    };
    PixelCopyWatch(const uint8_t* source, uint8_t* mirror)
        : patch_("memcpy", reinterpret_cast<void*>(Stub), ThePlan(), 0, 0, "msvcrt.dll") {
        State() = {source, mirror, 0, {}, {}};
    }
    bool armed() const { return patch_.armed(); }
    static int calls() { return __atomic_load_n(&State().calls, __ATOMIC_ACQUIRE); }
    static Seen before() { return State().before; }
    static Seen after() { return State().after; }

  private:
    struct Watched {
        const uint8_t* source;
        uint8_t* mirror;
        int calls;
        Seen before, after;
    };
    static Watched& State() {
        static Watched watched;
        return watched;
    }
    static tb::import_detail::Plan& ThePlan() {
        static tb::import_detail::Plan plan;
        return plan;
    }
    static Seen Look() {
        return {LoadWord(WordAt(State().mirror, kMagicAt)),
                LoadWord(WordAt(State().mirror, kReadyAt))};
    }
    static void* __cdecl Stub(void* to, const void* from, size_t n) {
        using Fn = void*(__cdecl*)(void*, const void*, size_t);
        const bool watched = from == State().source;
        if (watched) {
            State().before = Look();
        }
        void* result = reinterpret_cast<Fn>(ThePlan().original)(to, from, n);
        if (watched) {
            State().after = Look();
            __atomic_add_fetch(&State().calls, 1, __ATOMIC_RELEASE);
        }
        return result;
    }
    tb::import_detail::Patch patch_;
};

// The mirror's pixel data, then its header, then its ready word: while the pixels are copied
// the mirror has neither a header nor a ready word, so a front end that sees 1 finds all three.
TEST_F(VideoDevice, PixelsReachTheMirrorBeforeItsHeaderAndItsReadyWord) {
    Fill(guest() + 0x1000, 4096, 8);
    PixelCopyWatch watch(guest() + 0x1000, mirror.view());
    ASSERT_TRUE(watch.armed());
    Enable();
    Post(0x1000, LayoutOf(1), 4096);
    ASSERT_TRUE(mirror.WaitReady(kWaitMs));
    ExpectDelivered(guest(), mirror.view(), 0x1000, 4096);
    ASSERT_EQ(1, PixelCopyWatch::calls());
    for (const PixelCopyWatch::Seen& seen : {PixelCopyWatch::before(), PixelCopyWatch::after()}) {
        EXPECT_EQ(0u, seen.magic) << "no header yet";
        EXPECT_EQ(0u, seen.ready) << "not ready yet";
    }
}

// A ready word other than 0 and 1 stays: its frame is taken at every pass, and the mirror's
// header carries it until the delivery sets 1.
TEST_F(VideoDevice, ReadyWordTwoIsCopiedAtEveryPass) {
    Fill(guest() + 0x2000, 2 * 256, 5);
    Enable();
    Post(0x2000, LayoutOf(2), 256, 2);
    for (int pass = 0; pass < 3; ++pass) {
        ASSERT_TRUE(mirror.WaitReady(kWaitMs));
        tb::MirrorFrame frame;
        ASSERT_TRUE(mirror.Take(&frame));
        EXPECT_EQ(0, std::memcmp(frame.pixels.data(), guest() + 0x2000, 512));
        EXPECT_EQ(2u, LoadWord(GuestWord(kReadyAt)));
    }
    // New bytes with no new ready word reach the mirror all the same.
    Fill(guest() + 0x2000, 2 * 256, 6);
    EXPECT_TRUE(WaitUntil(
        [this] { return std::memcmp(mirror.view() + 0x2000, guest() + 0x2000, 512) == 0; }));
}

// A guest that never stops rewriting its frame's offset, pitch and line count, between values
// that fit and values that run past the end, while the thread copies at every pass: whatever it
// catches, nothing outside either buffer is touched and only the one range that fits is copied.
// (A fetch of a field again just after its check falls inside one transfer of the header's cache
// line and is rarely caught here; the copy's use of the checked copies is what rules it out.)
TEST_F(VideoDevice, HeaderRewrittenDuringCopiesNeverLeadsOutsideTheBuffers) {
    Fill(guest() + kHeaderSize, kBufferSize - kHeaderSize, 9);
    Enable();
    Post(kEnd - 8192, LayoutOf(2), 4096, 2);

    std::atomic<bool> stop{false};
    std::thread hostile([this, &stop] {
        // As fast as it can, each field between a value that fits and one that does not: every
        // look of the thread finds a header that fits about half the time, and changed again a
        // moment later.
        while (!stop) {
            StoreWord(GuestWord(kPitchAt), 0x100000);
            StoreWord(GuestWord(kPitchAt), 4096);
            StoreWord(GuestWord(kDataOffsetAt), 0xFFFFF000u);
            StoreWord(GuestWord(kDataOffsetAt), kEnd - 8192);
            StoreWord(GuestWord(kLayoutAt), LayoutOf(8191));
            StoreWord(GuestWord(kLayoutAt), LayoutOf(2));
        }
    });
    // Delivered frames are counted until enough passes have met the rewriting.
    unsigned delivered = 0;
    const ULONGLONG deadline = GetTickCount64() + 1500;
    while (GetTickCount64() < deadline) {
        if (mirror.WaitReady(50)) {
            StoreWord(MirrorWord(kReadyAt), 0);
            ++delivered;
        }
    }
    stop = true;
    hostile.join();
    EXPECT_LT(0u, delivered);
    EXPECT_TRUE(AllZero(mirror.view(), kHeaderSize, kEnd - 8192));
    EXPECT_EQ(0, std::memcmp(guest() + kEnd - 8192, mirror.view() + kEnd - 8192, 8192));
}

// The library's thread start, watched through its import table: the first call is held until
// let go.
class HeldThreadStart {
  public:
    HeldThreadStart()
        : patch_("_beginthreadex", reinterpret_cast<void*>(Stub), ThePlan(), 0, 0, "msvcrt.dll") {
        State().starts = 0;
        State().point.Reset();
    }
    ~HeldThreadStart() { State().point.LetGo(); }
    bool armed() const { return patch_.armed(); }
    bool WaitEntered() const { return State().point.WaitReached(kWaitMs); }
    void Release() const { State().point.LetGo(); }
    static long starts() { return State().starts; }

  private:
    struct Held {
        volatile long starts = 0;
        tb::HoldPoint point;
    };
    static Held& State() {
        static Held held;
        return held;
    }
    static tb::import_detail::Plan& ThePlan() {
        static tb::import_detail::Plan plan;
        return plan;
    }
    using Start = unsigned(__stdcall*)(void*);
    static uintptr_t __cdecl Stub(void* security, unsigned stack, Start start, void* argument,
                                  unsigned flags, unsigned* id) {
        using Fn = uintptr_t(__cdecl*)(void*, unsigned, Start, void*, unsigned, unsigned*);
        if (InterlockedIncrement(&State().starts) == 1) {
            State().point.Hold(kWaitMs);
        }
        return reinterpret_cast<Fn>(ThePlan().original)(security, stack, start, argument, flags,
                                                        id);
    }
    tb::import_detail::Patch patch_;
};

// A second enable while the first is still starting the thread finds the buffer taken and starts
// none: the first enable's test and store are one step, made before the thread is started.
TEST_F(VideoDevice, EnableWhileTheFirstStartsTheThreadStartsNoOther) {
    std::thread first;
    {
        HeldThreadStart held;
        ASSERT_TRUE(held.armed());
        first = std::thread([this] { EXPECT_EQ(0, dev->Write32(kRegEnable, 1)); });
        ASSERT_TRUE(held.WaitEntered());
        EXPECT_EQ(0, dev->Write32(kRegEnable, 1));
        EXPECT_EQ(1, HeldThreadStart::starts()) << "the second enable started no thread";
        held.Release();
        first.join();
    }
    ASSERT_TRUE(WaitUntil([] { return tb::LogHas(kStarting); }));
    Post(0x1000, LayoutOf(1), 64);
    EXPECT_TRUE(mirror.WaitReady(kWaitMs));
    EXPECT_EQ(0, dev->Destruct());
    EXPECT_EQ(1u, tb::LogCount(kStarting));
    EXPECT_EQ(1u, tb::LogCount(kStopping));
}

// Two enables at the same moment on two of the monitor's threads start one thread. Each round is
// a device of its own, so the race is run afresh.
TEST(VideoEnable, SimultaneousFirstEnablesStartOneThread) {
    constexpr int kRounds = 8;
    constexpr int kWriters = 4;
    for (int round = 0; round < kRounds; ++round) {
        SCOPED_TRACE(round);
        tb::Monitor monitor;
        tb::Device& dev = monitor.ConstructAndPlace("orvvideo");
        ASSERT_EQ(0, dev.constructStatus());
        tb::LogClear();
        std::atomic<int> waiting{kWriters};
        std::vector<std::thread> writers;
        for (int i = 0; i < kWriters; ++i) {
            writers.emplace_back([&] {
                --waiting;
                while (waiting > 0) {
                    YieldProcessor();
                }
                dev.Write32(kRegEnable, 1);
            });
        }
        for (std::thread& w : writers) {
            w.join();
        }
        EXPECT_EQ(0, dev.Destruct());
        EXPECT_EQ(static_cast<size_t>(kWriters), tb::LogCount(EnableLine(dev.Shared(1))));
        EXPECT_EQ(1u, tb::LogCount(kStarting));
        EXPECT_EQ(1u, tb::LogCount(kStopping));
    }
}

}  // namespace
