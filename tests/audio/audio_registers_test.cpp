// The audio device's register window: every read logged and answered with zeros, the guest
// command handed to the back end, the acknowledge, and the refused writes.
#include <cstring>
#include <ostream>
#include <vector>

#include "tests/audio/audio_fixture.h"

namespace {

using namespace audio_test;

struct ReadCase {
    const char* name;
    int64_t offset;  // from the window base; negative: below it
    unsigned cb;
    int status;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class AudioReads : public AudioDevice, public ::testing::WithParamInterface<ReadCase> {};

TEST_P(AudioReads, AreLoggedOnceAndAnswerZeros) {
    const ReadCase& c = GetParam();
    const RTGCPHYS address = dev->region(0).address + static_cast<RTGCPHYS>(c.offset);
    uint8_t value[8];
    std::memset(value, 0xAA, sizeof(value));
    EXPECT_EQ(c.status, dev->RawRead(address, value, c.cb));
    for (unsigned i = 0; i < sizeof(value); ++i) {
        EXPECT_EQ(i < c.cb ? 0x00 : 0xAA, value[i]) << "byte " << i;
    }
    EXPECT_EQ((Lines{ReadLine(*dev, address, value, c.cb)}), tb::LogMessages());
    EXPECT_TRUE(dev->irqHistory().empty());
    EXPECT_EQ(0u, Recorder::QueueCalls());
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, AudioReads,
    ::testing::Values(ReadCase{"GuestCommand", 0x00, 4, 0}, ReadCase{"Ack", 0x08, 4, 0},
                      ReadCase{"Offset30", 0x30, 4, 0}, ReadCase{"LastWord", 0x3c, 4, 0},
                      ReadCase{"Unaligned", 0x02, 4, 0}, ReadCase{"BelowTheBase", -4, 4, 0},
                      ReadCase{"TwoBytes", 0x00, 2, -2}, ReadCase{"OneByteAtAck", 0x08, 1, -2},
                      ReadCase{"EightBytes", 0x10, 8, -2}),
    [](const ::testing::TestParamInfo<ReadCase>& info) { return std::string(info.param.name); });

TEST_F(AudioDevice, GuestCommandWriteHandsTheCommandAreaToTheBackEnd) {
    uint8_t* area = region() + kGuestCommandOffset;
    for (uint32_t i = 0; i < kAreaSize; ++i) {
        area[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    EXPECT_EQ(0, dev->Write32(kRegGuestCommand, 0xFFFFFFFFu));
    std::memset(area, 0x5C, 16);  // the guest's next command
    EXPECT_EQ(0, dev->Write32(kRegGuestCommand, 0));

    const std::vector<audio_double::QueueCall> calls = Recorder::Calls();
    ASSERT_EQ(2u, calls.size()) << "one call for each write, made before the write returned";
    for (const audio_double::QueueCall& call : calls) {
        EXPECT_EQ(static_cast<void*>(area), call.area);
    }
    for (uint32_t i = 0; i < kAreaSize; ++i) {
        ASSERT_EQ(static_cast<uint8_t>(i * 7 + 1), calls[0].bytes[i]) << "first, byte " << i;
        ASSERT_EQ(i < 16 ? 0x5C : static_cast<uint8_t>(i * 7 + 1), calls[1].bytes[i])
            << "second, byte " << i;
    }
    EXPECT_TRUE(tb::LogMessages().empty());
    EXPECT_TRUE(dev->irqHistory().empty()) << "a guest command leaves the line alone";
}

TEST_F(AudioDevice, AcknowledgeLowersTheLine) {
    EXPECT_EQ(0, dev->Write32(kRegAck, 0x1234));
    EXPECT_EQ((std::vector<int>{0}), dev->irqHistory());
    EXPECT_TRUE(tb::LogMessages().empty());
    EXPECT_EQ(0u, Recorder::QueueCalls());
}

struct WriteCase {
    const char* name;
    int64_t offset;  // from the window base; negative: below it
    unsigned cb;
    bool sizeRefusal;  // else the offset is refused
    long loggedOffset;
};

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << c.name;
}

class AudioRefusedWrites : public AudioDevice, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(AudioRefusedWrites, LogTheirLineAndChangeNothing) {
    const WriteCase& c = GetParam();
    const uint32_t word = CommandWord();
    const uint8_t value[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    const RTGCPHYS address = dev->region(0).address + static_cast<RTGCPHYS>(c.offset);
    EXPECT_EQ(-2, dev->RawWrite(address, value, c.cb));
    const std::string line =
        c.sizeRefusal ? tb::Format(kWriteSizeLine, static_cast<int>(c.cb), c.loggedOffset)
                      : tb::Format(kWriteOffsetLine, c.loggedOffset);
    EXPECT_EQ((Lines{line}), tb::LogMessages());
    EXPECT_TRUE(dev->irqHistory().empty());
    EXPECT_EQ(0u, Recorder::QueueCalls());
    EXPECT_EQ(word, CommandWord());
    EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(state().hToGIntrAckEvent, 0))
        << "no acknowledgement was given";
}

INSTANTIATE_TEST_SUITE_P(Accesses, AudioRefusedWrites,
                         ::testing::Values(WriteCase{"Offset04", 0x04, 4, false, 4},
                                           WriteCase{"Offset0c", 0x0c, 4, false, 12},
                                           WriteCase{"LastWord", 0x3c, 4, false, 60},
                                           WriteCase{"Unaligned", 0x02, 4, false, 2},
                                           WriteCase{"BelowTheBase", -8, 4, false, -8},
                                           WriteCase{"OneByteAtAck", 0x08, 1, true, 8},
                                           WriteCase{"TwoBytesAtCommand", 0x00, 2, true, 0},
                                           WriteCase{"EightBytesAtCommand", 0x00, 8, true, 0}),
                         [](const ::testing::TestParamInfo<WriteCase>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
