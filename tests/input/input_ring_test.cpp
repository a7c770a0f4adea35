// InputEnqueueMessage and the ring: accepted and refused lengths, where a message lands, and the
// full and inconsistent rings that drop messages.
#include <cstring>
#include <string>
#include <vector>

#include "testbench/child_process.h"
#include "tests/input/input_fixture.h"

namespace {

using namespace input_test;

constexpr uint8_t kStale = 0xEE;  // what a slot held before

std::vector<uint8_t> Pattern(size_t n, uint8_t seed) {
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return bytes;
}

bool SlotIs(const uint8_t* slot, const std::vector<uint8_t>& head, uint8_t rest) {
    if (std::memcmp(slot, head.data(), head.size()) != 0) {
        return false;
    }
    for (size_t i = head.size(); i < 256u; ++i) {
        if (slot[i] != rest) {
            return false;
        }
    }
    return true;
}

TEST_F(InputDevice, MessageBytesAloneGoToTheSlotOfTheProducer) {
    ASSERT_EQ(0, dev->Write32(0x00, 1));
    std::memset(ring(), kStale, 0x10000u);
    for (size_t length : {size_t{1}, size_t{13}, size_t{255}, size_t{256}}) {
        SCOPED_TRACE(length);
        const uint32_t p = state().producer;
        const std::vector<uint8_t> message = Pattern(length, static_cast<uint8_t>(length));
        ASSERT_TRUE(Send(message.data(), static_cast<int32_t>(length)));
        EXPECT_TRUE(SlotIs(slot(p), message, kStale)) << "no length, no terminator";
        EXPECT_TRUE(SlotIs(slot(p + 1), {}, kStale));
        EXPECT_EQ(p + 1, dev->Read32(0x10));
    }
    EXPECT_EQ(1u, state().status);
    EXPECT_EQ(1, dev->irqLevel());
    EXPECT_TRUE(tb::LogMessages().empty());
}

TEST_F(InputDevice, RefusedLengthsReturnFalseNameTheLengthAndChangeNothing) {
    const std::vector<uint8_t> message = Pattern(300, 1);
    const struct {
        const void* buffer;
        int32_t length;
    } kRefused[] = {
        {message.data(), 257},
        {message.data(), -1},
        {message.data(), 300},
        {message.data(), INT32_MIN},
        {message.data(), INT32_MAX},
        {nullptr, 1},
        {nullptr, 256},
    };
    std::memset(ring(), kStale, 0x10000u);
    for (const auto& r : kRefused) {
        SCOPED_TRACE(r.length);
        tb::LogClear();
        EXPECT_FALSE(Send(r.buffer, r.length));
        EXPECT_EQ(Lines{tb::Format(kBadLength, static_cast<int>(r.length))}, tb::LogMessages());
    }
    EXPECT_EQ(0u, state().producer);
    EXPECT_EQ(0u, state().status);
    EXPECT_TRUE(dev->irqHistory().empty());
    EXPECT_TRUE(SlotIs(slot(0), {}, kStale));
}

TEST_F(InputDevice, EmptyMessageTakesASlotWithoutTouchingIt) {
    ASSERT_EQ(0, dev->Write32(0x00, 1));
    std::memset(ring(), kStale, 0x10000u);
    const char text[] = "unused";
    ASSERT_TRUE(Send(text, 0));
    EXPECT_EQ(1u, dev->Read32(0x10));
    EXPECT_EQ(1u, dev->Read32(0x04));
    EXPECT_EQ((std::vector<int>{1}), dev->irqHistory());
    ASSERT_TRUE(Send(nullptr, 0)) << "nothing to read, so no buffer is needed";
    EXPECT_EQ(2u, dev->Read32(0x10));
    EXPECT_EQ((std::vector<int>{1, 1}), dev->irqHistory());
    EXPECT_TRUE(SlotIs(slot(0), {}, kStale));
    EXPECT_TRUE(SlotIs(slot(1), {}, kStale));
    EXPECT_TRUE(tb::LogMessages().empty());
}

TEST_F(InputDevice, SlotIsTheProducerModulo256WhateverTheFreeCount) {
    const struct {
        uint32_t producer, consumer;
        uint32_t offset;
        uint32_t producerAfter;
    } kCases[] = {
        {5, 5, 0x500, 6},
        {0xFFFFFFFFu, 0xFFFFFFFFu, 0xFF00, 0},
        {0xFFFFFFF0u, 0xFFFFFEF1u, 0xF000, 0xFFFFFFF1u},  // free 1: the last free slot
        {0x100, 0xFF, 0x0000, 0x101},                     // one pending: free 255
        {10, 20, 0x0A00, 11},         // a guest ahead of the producer: free 266 is accepted
        {0xFFFFFFFFu, 5, 0xFF00, 0},  // free wraps to 262
    };
    const std::vector<uint8_t> message = Pattern(32, 9);
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.producer);
        std::memset(ring(), kStale, 0x10000u);
        StoreWord(state().producer, c.producer);
        StoreWord(state().consumer, c.consumer);
        ASSERT_TRUE(Send(message.data(), 32));
        EXPECT_TRUE(SlotIs(ring() + c.offset, message, kStale));
        EXPECT_EQ(c.producerAfter, state().producer);
        EXPECT_EQ(c.consumer, state().consumer);
    }
    EXPECT_TRUE(tb::LogMessages().empty());
}

TEST_F(InputDevice, ConsumerFarBehindDropsEveryMessageWithALine) {
    StoreWord(state().producer, 1000);
    ASSERT_EQ(0, dev->Write32(0x14, 700));  // 300 behind
    std::memset(ring(), kStale, 0x10000u);
    const std::vector<uint8_t> message = Pattern(16, 3);
    for (int i = 0; i < 3; ++i) {
        EXPECT_TRUE(Send(message.data(), 16)) << "dropped, yet true";
    }
    EXPECT_EQ(3u, tb::LogCount(tb::Format(kNegativeFree, 1000, 700)));
    EXPECT_EQ(3u, tb::LogMessages().size());
    EXPECT_EQ(1000u, state().producer);
    EXPECT_EQ(0u, state().status);
    EXPECT_TRUE(dev->irqHistory().empty());
    EXPECT_TRUE(SlotIs(slot(1000), {}, kStale));

    // Indices printed as signed numbers; 257 ahead is the first negative count.
    tb::LogClear();
    StoreWord(state().producer, 0x80000100u);
    StoreWord(state().consumer, 0x7FFFFFFFu);
    EXPECT_TRUE(Send(message.data(), 16));
    EXPECT_EQ((Lines{tb::Format(kNegativeFree, static_cast<int>(0x80000100u), 0x7FFFFFFF)}),
              tb::LogMessages());
}

// The ring-full line is logged once in the life of the process, so this test has one of its own.
TEST(InputRingFull, DropsMessagesAndLogsTheFirstDropOnlyOnceInTheProcess) {
    TB_RUN_IN_CHILD(L"Android_77");
    const std::vector<uint8_t> message = Pattern(40, 5);
    {
        tb::Monitor monitor;
        tb::Device& dev = monitor.ConstructAndPlace("orvinput");
        ASSERT_EQ(0, dev.constructStatus());
        InputState& s = *dev.State<InputState>();
        ASSERT_EQ(0, dev.Write32(0x00, 1));
        for (uint32_t i = 0; i < 256u; ++i) {
            std::vector<uint8_t> numbered = message;
            numbered[0] = static_cast<uint8_t>(i);
            ASSERT_TRUE(Enqueue()(numbered.data(), 40));
        }
        ASSERT_EQ(256u, s.producer);
        tb::LogClear();
        dev.ClearIrqHistory();

        ASSERT_EQ(0, dev.Write32(0x04, 0));
        for (int i = 0; i < 3; ++i) {
            EXPECT_TRUE(Enqueue()(message.data(), 40 + i));
        }
        EXPECT_EQ((Lines{tb::Format(kRingFull, static_cast<const void*>(message.data()), 40)}),
                  tb::LogMessages());
        EXPECT_EQ(256u, s.producer);
        EXPECT_EQ(0u, s.status) << "a dropped message sets no pending bit";
        EXPECT_EQ((std::vector<int>{0}), dev.irqHistory()) << "the status write alone";
        EXPECT_EQ(0, dev.Shared(1)[0]) << "slot 0 still holds message 0";

        // The guest takes one message: the next goes to slot 0 again.
        ASSERT_EQ(0, dev.Write32(0x14, 1));
        EXPECT_TRUE(Enqueue()(message.data(), 40));
        EXPECT_EQ(257u, s.producer);
        EXPECT_EQ(message[0], dev.Shared(1)[0]);
        EXPECT_TRUE(Enqueue()(message.data(), 40));
        EXPECT_EQ(257u, s.producer);
    }
    // A new device fills up as well: the line is not logged again.
    tb::LogClear();
    tb::Monitor monitor;
    tb::Device& dev = monitor.ConstructAndPlace("orvinput");
    ASSERT_EQ(0, dev.constructStatus());
    StoreWord(dev.State<InputState>()->producer, 300);
    StoreWord(dev.State<InputState>()->consumer, 44);
    EXPECT_TRUE(Enqueue()(message.data(), 40));
    EXPECT_EQ(300u, dev.State<InputState>()->producer);
    EXPECT_EQ(0u,
              tb::LogCount(tb::Format(kRingFull, static_cast<const void*>(message.data()), 40)));
    for (const std::string& line : tb::LogMessages()) {
        EXPECT_EQ(std::string::npos, line.find("ring buffer is full")) << line;
    }
}

}  // namespace
