// VBoxDevicesRegister and the seven records as the monitor receives them.
#include <gtest/gtest.h>

#include <cstring>
#include <ostream>
#include <string>

#include "testbench/monitor.h"
#include "testbench/release_log.h"

namespace {

const char kEntryText[] = "int __cdecl VBoxDevicesRegister(struct PDMDEVREGCB *,unsigned int)";

class Registration : public ::testing::Test {
  protected:
    void SetUp() override { tb::LogClear(); }
    tb::Monitor monitor;
};

struct ExpectedRecord {
    const char* name;
    const char* description;
    bool hasDestructor;
};

const ExpectedRecord kRecords[] = {
    {"orvserial", "Orvanta Serial Console", false},
    {"orvvideo", "Orvanta Frame Buffer Device", true},
    {"orvinput", "Orvanta Input Device", true},
    {"orvcamera", "Orvanta Camera Device", true},
    {"orvpgaipc", "Orvanta OrvPgaIpc Device", true},
    {"orvaudio", "Orvanta Audio Device", true},
    {"orvsensor", "Orvanta Sensor Device", true},
};

bool AllZero(const void* p, size_t n) {
    const uint8_t* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i) {
        if (b[i] != 0) {
            return false;
        }
    }
    return true;
}

TEST_F(Registration, OffersTheSevenRecordsInOrderAndSucceeds) {
    ASSERT_EQ(0, monitor.Register(0x00080000));
    ASSERT_EQ(7u, monitor.offered().size());
    for (size_t i = 0; i < 7; ++i) {
        SCOPED_TRACE(kRecords[i].name);
        const uint8_t* bytes = reinterpret_cast<const uint8_t*>(monitor.offered()[i]);
        const PDMDEVREG& reg = *monitor.offered()[i];
        uint32_t word = 0;
        std::memcpy(&word, bytes + 0, 4);
        EXPECT_EQ(0xffff0021u, word);
        std::memcpy(&word, bytes + 176, 4);
        EXPECT_EQ(0xffff0021u, word);
        // The name NUL-padded to 32 bytes, then two empty module names.
        char name[32] = {};
        std::memcpy(name, kRecords[i].name, std::strlen(kRecords[i].name));
        EXPECT_EQ(0, std::memcmp(name, bytes + 4, 32));
        EXPECT_TRUE(AllZero(bytes + 36, 64));
        EXPECT_STREQ(kRecords[i].description, reg.pszDescription);
        std::memcpy(&word, bytes + 104, 4);
        EXPECT_EQ(0x310u, word);
        std::memcpy(&word, bytes + 108, 4);
        EXPECT_EQ(0x80000000u, word);
        std::memcpy(&word, bytes + 112, 4);
        EXPECT_EQ(1u, word);
        EXPECT_GT(reg.cbInstance, 0u);
        EXPECT_NE(nullptr, reg.pfnConstruct);
        EXPECT_EQ(kRecords[i].hasDestructor, reg.pfnDestruct != nullptr);
        EXPECT_TRUE(AllZero(bytes + 128, 48)) << "the twelve further callbacks are empty";
    }
    const auto messages = tb::LogMessages();
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(0u, messages[0].find(kEntryText));
    EXPECT_EQ("All devices registered successfully\n", messages[1]);
}

TEST_F(Registration, FirstLineShowsTheCallbacksAndAnyVersion) {
    for (uint32_t version : {0u, 0x00080000u, 0xFFFFFFFFu}) {
        tb::LogClear();
        tb::Monitor fresh;
        ASSERT_EQ(0, fresh.Register(version));
        const auto messages = tb::LogMessages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(tb::Format("%s -> %p %d", kEntryText, static_cast<void*>(fresh.callbacks()),
                             static_cast<int>(version)),
                  messages[0]);
    }
}

TEST_F(Registration, EveryRecordAnsweredWithAPositiveStatusSucceedsWithZero) {
    monitor.SetRecordStatus(1);
    EXPECT_EQ(0, monitor.Register());
    EXPECT_EQ(7u, monitor.offered().size());
    EXPECT_TRUE(tb::LogHas("All devices registered successfully\n"));
}

struct Refusal {
    int nth;
    int status;
    const char* message;  // null: refused without a line
};

// Named by the refused record: "Record3orvinput".
std::string RefusalName(const Refusal& r) {
    return "Record" + std::to_string(r.nth) + kRecords[r.nth - 1].name;
}

void PrintTo(const Refusal& r, std::ostream* os) {
    *os << RefusalName(r) << " refused with " << r.status;
}

class RegistrationRefused : public ::testing::TestWithParam<Refusal> {};

TEST_P(RegistrationRefused, StopsAtTheRefusedRecord) {
    const Refusal& refusal = GetParam();
    tb::LogClear();
    tb::Monitor monitor;
    monitor.RefuseRecord(refusal.nth, refusal.status);
    EXPECT_EQ(refusal.status, monitor.Register());
    // Records after the refused one are never offered.
    ASSERT_EQ(static_cast<size_t>(refusal.nth), monitor.offered().size());
    EXPECT_STREQ(kRecords[refusal.nth - 1].name, monitor.offered().back()->szName);
    auto messages = tb::LogMessages();
    ASSERT_FALSE(messages.empty());
    messages.erase(messages.begin());  // the entry line
    if (refusal.message == nullptr) {
        EXPECT_TRUE(messages.empty());
    } else {
        EXPECT_EQ(std::vector<std::string>{tb::Format(refusal.message, refusal.status)}, messages);
    }
    EXPECT_FALSE(tb::LogHas("All devices registered successfully\n"));
}

INSTANTIATE_TEST_SUITE_P(
    EachRecord, RegistrationRefused,
    ::testing::Values(Refusal{1, -3, nullptr}, Refusal{2, -4, nullptr}, Refusal{3, -7, nullptr},
                      Refusal{4, -9, "Failed registering camera device error %d\n"},
                      Refusal{5, -10, "Failed registering PgaIpc device error %d\n"},
                      Refusal{6, -5, "Failed registering audio capture device error %d\n"},
                      Refusal{7, -22, "Failed registering Sensor device error %d\n"}),
    [](const ::testing::TestParamInfo<Refusal>& info) { return RefusalName(info.param); });

TEST(RegistrationAudio, RefusedWithMinusFiveLogsItsLine) {
    tb::LogClear();
    tb::Monitor monitor;
    monitor.RefuseRecord(6, -5);
    EXPECT_EQ(-5, monitor.Register());
    EXPECT_TRUE(tb::LogHas("Failed registering audio capture device error -5\n"));
    EXPECT_EQ(6u, monitor.offered().size());
}

}  // namespace
