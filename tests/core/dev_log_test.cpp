// The release-log writer, linked into this test and logging to the runtime stub.
#include "core/dev_log.h"

#include <gtest/gtest.h>

#include <string>

#include "testbench/release_log.h"

namespace {

class DevLogTest : public ::testing::Test {
  protected:
    void SetUp() override { tb::LogClear(); }
};

TEST_F(DevLogTest, HandsTheTextToThePrefixFormat) {
    DevLog("value %d of %s", 42, "seven");
    const auto records = tb::LogRecords();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("orvdevices: %s\n", records[0].format);
    EXPECT_EQ("orvdevices: value 42 of seven\n", records[0].text);
    EXPECT_EQ(0x00200010u, tb::LogLookupFlags());
}

TEST_F(DevLogTest, LongMessageReachesTheLoggerWholeInOneCall) {
    const std::string text(6000, 'x');
    DevLog("%s|%s", text.c_str(), text.c_str());
    const auto records = tb::LogRecords();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("orvdevices: " + text + "|" + text + "\n", records[0].text);
}

TEST_F(DevLogTest, PercentInAnArgumentIsNotInterpreted) {
    DevLog("GUEST: %s", "50%d done %s %n");
    EXPECT_EQ(std::vector<std::string>{"GUEST: 50%d done %s %n"}, tb::LogMessages());
}

TEST_F(DevLogTest, WideArgumentsAreConverted) {
    DevLog("name %S", L"Android_7");
    EXPECT_TRUE(tb::LogHas("name Android_7"));
}

TEST_F(DevLogTest, OwnTrailingNewlineIsKept) {
    DevLog("All devices registered successfully\n");
    const auto records = tb::LogRecords();
    ASSERT_EQ(1u, records.size());
    EXPECT_EQ("orvdevices: All devices registered successfully\n\n", records[0].text);
}

TEST_F(DevLogTest, WithoutALoggerTheLineIsDropped) {
    const uint32_t lookups = tb::LogLookupCount();
    {
        tb::LoggerOff off;
        DevLog("dropped %d", 1);
    }
    EXPECT_EQ(0u, tb::LogRecords().size());
    // The logger is asked for every line, so it is asked again once it is back.
    DevLog("kept");
    EXPECT_EQ(lookups + 2, tb::LogLookupCount());
    EXPECT_EQ(std::vector<std::string>{"kept"}, tb::LogMessages());
}

}  // namespace
