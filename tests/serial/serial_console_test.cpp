// The serial console driven through the test monitor's I/O ports: construction, the register
// rules and the console line discipline, checked against the release log.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <ostream>
#include <string>
#include <vector>

#include "devices/serial/serial_device.h"
#include "testbench/monitor.h"
#include "testbench/release_log.h"

namespace {

using Lines = std::vector<std::string>;

// The ports, the register offsets and bits, the line's 2,048 characters and the log texts are
// written here as the guest and the log's readers know them, not taken from the device's header.

constexpr RTIOPORT kBase = 0x3f8;
constexpr uint32_t kUntouched = 0xDEADBEEF;  // pre-filled into a read's result

class SerialConsole : public ::testing::Test {
  protected:
    void SetUp() override {
        tb::LogClear();
        dev = &monitor.Construct("orvserial");
        ASSERT_EQ(0, dev->constructStatus());
        tb::LogClear();
    }

    int Write(uint32_t offset, uint32_t value, unsigned cb = 1) {
        return monitor.PortWrite(static_cast<RTIOPORT>(kBase + offset), value, cb);
    }
    int Read(uint32_t offset, uint32_t* value, unsigned cb = 1) {
        return monitor.PortRead(static_cast<RTIOPORT>(kBase + offset), value, cb);
    }
    // The guest transmits the bytes one by one at offset 0.
    void Send(const std::string& bytes) {
        for (unsigned char c : bytes) {
            ASSERT_EQ(0, Write(0, c));
        }
    }
    const SerialState& state() const { return *dev->State<SerialState>(); }

    tb::Monitor monitor;
    tb::Device* dev = nullptr;
};

// ---------------------------------------------------------------------------------------------
// Construction

TEST(SerialConstruction, LogsItsArgumentsAndServesTheEightPorts) {
    tb::Monitor monitor;
    ASSERT_EQ(0, monitor.Register());
    tb::LogClear();
    tb::Device& dev = monitor.Construct("orvserial");
    EXPECT_EQ(0, dev.constructStatus());
    EXPECT_EQ(1, monitor.CallCount(tb::Op::IOPortRegister));
    const Lines messages = tb::LogMessages();
    ASSERT_EQ(1u, messages.size());
    EXPECT_EQ(tb::ConstructorLine(dev, "SerialConstruct"), messages[0]);
    EXPECT_EQ(0x3f8u, dev.State<SerialState>()->basePort);

    uint32_t value = 0;
    EXPECT_EQ(0, monitor.PortRead(0x3f8 + 5, &value, 1));
    EXPECT_EQ(0x20u, value);
    EXPECT_EQ(-2, monitor.PortWrite(0x3ff, 0, 1)) << "0x3ff reaches the device and is refused";
    EXPECT_EQ(tb::kErrNoRange, monitor.PortRead(0x3f7, &value, 1));
    EXPECT_EQ(tb::kErrNoRange, monitor.PortRead(0x400, &value, 1));
}

TEST(SerialConstruction, RefusedPortRegistrationIsLoggedAndReturned) {
    tb::Monitor monitor;
    ASSERT_EQ(0, monitor.Register());
    tb::LogClear();
    monitor.FailCall(tb::Op::IOPortRegister, 1, -42);
    tb::Device& dev = monitor.Construct("orvserial");
    EXPECT_EQ(-42, dev.constructStatus());
    const Lines messages = tb::LogMessages();
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ("Cannot register serial I/O port: -42", messages[1]);
    uint32_t value = 0;
    EXPECT_EQ(tb::kErrNoRange, monitor.PortRead(0x3f8 + 5, &value, 1)) << "no port was taken";
}

TEST(SerialConstruction, PositiveRegistrationStatusCountsAsSuccess) {
    tb::Monitor monitor;
    ASSERT_EQ(0, monitor.Register());
    tb::LogClear();
    monitor.FailCall(tb::Op::IOPortRegister, 1, 5);
    tb::Device& dev = monitor.Construct("orvserial");
    EXPECT_EQ(0, dev.constructStatus());
    EXPECT_EQ(1u, tb::LogMessages().size()) << "the constructor's line alone";
}

// A host of its own that records what the device registers, so that its handlers can be called
// with ports the monitor would never route to them.
struct CapturingHost {
    static int __cdecl IOPortRegister(PPDMDEVINS ins, RTIOPORT port, RTIOPORT cPorts,
                                      RTHCPTR pvUser, PFNIOMIOPORTOUT out, PFNIOMIOPORTIN in,
                                      PFNIOMIOPORTOUTSTRING outStr, PFNIOMIOPORTINSTRING inStr,
                                      const char* desc) {
        CapturingHost& host = Get();
        host.calls++;
        host.basePortAtRegistration = PDMINS_2_DATA<SerialState>(ins)->basePort;
        host.port = port;
        host.count = cPorts;
        host.pvUser = pvUser;
        host.out = out;
        host.in = in;
        host.hasStringHandlers = outStr != nullptr || inStr != nullptr;
        host.description = desc != nullptr ? desc : "(null)";
        return 0;
    }
    static CapturingHost& Get() {
        static CapturingHost host;
        return host;
    }

    int calls = 0;
    uint32_t basePortAtRegistration = 0;
    RTIOPORT port = 0, count = 0;
    void* pvUser = reinterpret_cast<void*>(1);
    PFNIOMIOPORTOUT out = nullptr;
    PFNIOMIOPORTIN in = nullptr;
    bool hasStringHandlers = true;
    std::string description;
};

TEST(SerialConstruction, RegistersItsHandlersAndRefusesPortsOutsideTheEight) {
    tb::Monitor monitor;
    PCPDMDEVREG reg = monitor.Record("orvserial");
    ASSERT_NE(nullptr, reg);
    PDMDEVHLPR3 helpers{};
    helpers.u32Version = PDM_DEVHLPR3_VERSION;
    helpers.pfnIOPortRegister = CapturingHost::IOPortRegister;
    helpers.u32TheEnd = PDM_DEVHLPR3_VERSION;
    std::vector<uint8_t> block(offsetof(PDMDEVINS, achInstanceData) + reg->cbInstance, 0);
    PPDMDEVINS ins = reinterpret_cast<PPDMDEVINS>(block.data());
    ins->u32Version = PDM_DEVINS_VERSION;
    ins->pHlpR3 = &helpers;
    ins->pReg = reg;

    CapturingHost& host = CapturingHost::Get();
    host = CapturingHost{};
    ASSERT_EQ(0, reg->pfnConstruct(ins, 0, nullptr));
    EXPECT_EQ(1, host.calls);
    EXPECT_EQ(0x3f8, host.port);
    EXPECT_EQ(0x3f8u, host.basePortAtRegistration)
        << "a handler may run as soon as it is registered";
    EXPECT_EQ(8, host.count);
    EXPECT_EQ(nullptr, host.pvUser);
    EXPECT_FALSE(host.hasStringHandlers);
    EXPECT_EQ("SERIAL", host.description);
    ASSERT_NE(nullptr, host.out);
    ASSERT_NE(nullptr, host.in);

    const std::vector<uint8_t> before = block;
    for (RTIOPORT port : {0x0000, 0x03f7, 0x0400, 0x13f8, 0xffff}) {
        SCOPED_TRACE(port);
        uint32_t value = kUntouched;
        EXPECT_EQ(-2, host.in(ins, nullptr, port, &value, 1));
        EXPECT_EQ(kUntouched, value);
        EXPECT_EQ(-2, host.out(ins, nullptr, port, 'A', 1));
        EXPECT_EQ(-2, host.out(ins, nullptr, port, '\n', 1));
    }
    EXPECT_EQ(before, block) << "a refused port changes nothing";
}

// ---------------------------------------------------------------------------------------------
// Register reads

struct ReadCase {
    uint32_t offset;
    unsigned cb;
    int status;
    uint32_t value;       // stored on success; kUntouched when refused
    const char* message;  // null: no log line
};

// Names a case by its offset, and its size where that is not 1: "Offset5", "Offset5Size2".
std::string AccessName(uint32_t offset, unsigned cb, const char* value = "") {
    std::string name = "Offset" + std::to_string(offset) + value;
    if (cb != 1) {
        name += "Size" + std::to_string(cb);
    }
    return name;
}

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << AccessName(c.offset, c.cb);
}

class SerialRead : public SerialConsole, public ::testing::WithParamInterface<ReadCase> {};

// Interrupt enable and line control hold values first, so that each read shows its own register.
TEST_P(SerialRead, FollowsTheRegisterTable) {
    const ReadCase& c = GetParam();
    ASSERT_EQ(0, Write(1, 0xab));
    ASSERT_EQ(0, Write(3, 0x1b));
    tb::LogClear();
    uint32_t value = kUntouched;
    EXPECT_EQ(c.status, Read(c.offset, &value, c.cb));
    EXPECT_EQ(c.value, value);
    EXPECT_EQ(c.message ? Lines{c.message} : Lines{}, tb::LogMessages());
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, SerialRead,
    ::testing::Values(ReadCase{0, 1, -2, kUntouched, "Cannot read from I/O register 0000"},
                      ReadCase{1, 1, 0, 0xab, nullptr}, ReadCase{2, 1, 0, 0, nullptr},
                      ReadCase{3, 1, 0, 0x1b, nullptr},
                      ReadCase{4, 1, -2, kUntouched, "Cannot read from I/O register 0004"},
                      ReadCase{5, 1, 0, 0x20, nullptr},
                      ReadCase{6, 1, -2, kUntouched, "Cannot read from I/O register 0006"},
                      ReadCase{7, 1, -2, kUntouched, "Cannot read from I/O register 0007"},
                      ReadCase{5, 2, -2, kUntouched, "Cannot read 2 bytes from I/O register 0005"},
                      ReadCase{3, 4, -2, kUntouched, "Cannot read 4 bytes from I/O register 0003"},
                      ReadCase{1, 0, -2, kUntouched, "Cannot read 0 bytes from I/O register 0001"}),
    [](const ::testing::TestParamInfo<ReadCase>& info) {
        return AccessName(info.param.offset, info.param.cb);
    });

TEST_F(SerialConsole, WithDlabSetOffsetOneStillReadsTheInterruptEnable) {
    ASSERT_EQ(0, Write(1, 0x05));
    ASSERT_EQ(0, Write(3, 0x80));
    ASSERT_EQ(0, Write(1, 0x77));  // the divisor's high byte
    tb::LogClear();
    uint32_t value = kUntouched;
    EXPECT_EQ(0, Read(1, &value));
    EXPECT_EQ(0x05u, value);
    value = kUntouched;
    EXPECT_EQ(-2, Read(0, &value));
    EXPECT_EQ(kUntouched, value);
    EXPECT_EQ(Lines{"Cannot read from I/O register 0000"}, tb::LogMessages());
}

// ---------------------------------------------------------------------------------------------
// Register writes

struct WriteCase {
    uint32_t offset;
    uint32_t value;
    unsigned cb;
    int status;
    const char* message;  // null: no log line
};

// "Offset4Value0b", "Offset0Value41Size2".
std::string WriteName(const WriteCase& c) {
    return AccessName(c.offset, c.cb, tb::Format("Value%02x", c.value).c_str());
}

void PrintTo(const WriteCase& c, std::ostream* os) {
    *os << WriteName(c);
}

class SerialWrite : public SerialConsole, public ::testing::WithParamInterface<WriteCase> {};

TEST_P(SerialWrite, FollowsTheRegisterTable) {
    const WriteCase& c = GetParam();
    uint8_t before[sizeof(SerialState)];
    std::memcpy(before, &state(), sizeof before);
    EXPECT_EQ(c.status, Write(c.offset, c.value, c.cb));
    EXPECT_EQ(c.message ? Lines{c.message} : Lines{}, tb::LogMessages());
    // Refused writes, FIFO control and modem control store nothing.
    if (c.status != 0 || c.offset == 2 || c.offset == 4) {
        EXPECT_EQ(0, std::memcmp(before, &state(), sizeof before)) << "the state changed";
    }
    // None of these writes reaches the console line.
    tb::LogClear();
    Send("\n");
    EXPECT_EQ(Lines{"GUEST: "}, tb::LogMessages());
}

INSTANTIATE_TEST_SUITE_P(
    Offsets, SerialWrite,
    ::testing::Values(WriteCase{1, 0x0f, 1, 0, "IER = 0f"},
                      WriteCase{2, 0xc7, 1, 0, "Cannot handle FIFO control c7"},
                      WriteCase{3, 0x03, 1, 0, "Line control set to 03"},
                      WriteCase{4, 0x03, 1, 0, nullptr},
                      WriteCase{4, 0x103, 1, 0, nullptr},  // only the low byte counts
                      WriteCase{4, 0x0b, 1, -2, "Cannot set modem control to 0x0b"},
                      WriteCase{4, 0x00, 1, -2, "Cannot set modem control to 0x00"},
                      WriteCase{5, 0x00, 1, -2, "Cannot write to I/O port 0005"},
                      WriteCase{6, 0x41, 1, -2, "Cannot write to I/O port 0006"},
                      WriteCase{7, 0x41, 1, -2, "Cannot write to I/O port 0007"},
                      WriteCase{0, 0x41, 2, -2, "Cannot write 2 bytes to I/O port 0000"},
                      WriteCase{3, 0x80, 4, -2, "Cannot write 4 bytes to I/O port 0003"},
                      WriteCase{1, 0x0f, 0, -2, "Cannot write 0 bytes to I/O port 0001"}),
    [](const ::testing::TestParamInfo<WriteCase>& info) { return WriteName(info.param); });

TEST_F(SerialConsole, StoredRegistersReadBack) {
    ASSERT_EQ(0, Write(1, 0x0f));
    ASSERT_EQ(0, Write(3, 0x1b));
    ASSERT_EQ(0, Write(4, 0x03));  // accepted, not stored anywhere that reads back
    uint32_t value = kUntouched;
    ASSERT_EQ(0, Read(1, &value));
    EXPECT_EQ(0x0fu, value);
    ASSERT_EQ(0, Read(3, &value));
    EXPECT_EQ(0x1bu, value);
}

TEST_F(SerialConsole, DivisorLatchTakesOffsetsZeroAndOneWhileDlabIsSet) {
    ASSERT_EQ(0, Write(1, 0x05));
    ASSERT_EQ(0, Write(3, 0x80));
    ASSERT_EQ(0, Write(0, 0x01));
    ASSERT_EQ(0, Write(1, 0x00));
    // Each byte keeps the other half of the latch.
    ASSERT_EQ(0, Write(1, 0x12));
    ASSERT_EQ(0, Write(0, 'A'));
    ASSERT_EQ(0, Write(3, 0x03));
    EXPECT_EQ((Lines{"IER = 05", "Line control set to 80", "Serial divisor latch is now 0001",
                     "Divisor latch is now 0001", "Divisor latch is now 1201",
                     "Serial divisor latch is now 1241", "Line control set to 03"}),
              tb::LogMessages());
    EXPECT_EQ(0x1241, state().divisor);
    EXPECT_EQ(0x05, state().ier) << "the divisor's high byte is not the interrupt enable";

    // With DLAB clear again the bytes go to the console, and the divisor byte 'A' never did.
    tb::LogClear();
    Send("ok\r\n");
    EXPECT_EQ(Lines{"GUEST: ok"}, tb::LogMessages());
}

// The setup a guest's 8250 driver writes: line control 0x83 (the latch bit with eight data bits),
// the divisor's two bytes, then 0x03 (eight bits, the latch closed). The latch follows bit 7
// alone, whatever the word-length bits beside it.
TEST_F(SerialConsole, ADriversLineSetupOpensAndClosesTheLatchByBitSevenAlone) {
    ASSERT_EQ(0, Write(1, 0x00));
    ASSERT_EQ(0, Write(3, 0x83));
    ASSERT_EQ(0, Write(0, 0x01));
    ASSERT_EQ(0, Write(1, 0x00));
    ASSERT_EQ(0, Write(3, 0x03));
    ASSERT_EQ(0, Write(1, 0x05));
    EXPECT_EQ((Lines{"IER = 00", "Line control set to 83", "Serial divisor latch is now 0001",
                     "Divisor latch is now 0001", "Line control set to 03", "IER = 05"}),
              tb::LogMessages());
    EXPECT_EQ(0x0001, state().divisor);
    EXPECT_EQ(0x05, state().ier);
    tb::LogClear();
    Send("ok\r\n");
    EXPECT_EQ(Lines{"GUEST: ok"}, tb::LogMessages());
}

// ---------------------------------------------------------------------------------------------
// Console line

struct LineCase {
    const char* name;
    std::string bytes;
    Lines messages;
};

void PrintTo(const LineCase& c, std::ostream* os) {
    *os << c.name;
}

class SerialLine : public SerialConsole, public ::testing::WithParamInterface<LineCase> {};

TEST_P(SerialLine, LogsTheGuestLines) {
    Send(GetParam().bytes);
    EXPECT_EQ(GetParam().messages, tb::LogMessages());
}

INSTANTIATE_TEST_SUITE_P(
    Bytes, SerialLine,
    ::testing::Values(LineCase{"HelloCrLf", "hello\r\n", {"GUEST: hello"}},
                      LineCase{"NewlineAlone", "\n", {"GUEST: "}},
                      LineCase{"TwoLines", "one\ntwo\n", {"GUEST: one", "GUEST: two"}},
                      LineCase{"ShorterLineAfterALongerOne",
                               "longer\nab\n\n",
                               {"GUEST: longer", "GUEST: ab", "GUEST: "}},
                      LineCase{"CarriageReturnInside", "a\rb\n", {"GUEST: ab"}},
                      LineCase{"TabIsEightSpaces", "a\tb\n", {"GUEST: a        b"}},
                      LineCase{"KeptRangeBounds", "\x14\x1f~\n", {"GUEST: \x14\x1f~"}},
                      LineCase{"NonPrintableDropped",
                               "x\x13\x7f\x80\xe9y\n",
                               {"Non-printable character 13 sent to console",
                                "Non-printable character 7f sent to console",
                                "Non-printable character 80 sent to console",
                                "Non-printable character e9 sent to console", "GUEST: xy"}},
                      LineCase{"NulDropped",
                               std::string("a\0b\n", 4),
                               {"Non-printable character 00 sent to console", "GUEST: ab"}},
                      LineCase{"PercentReachesTheLogAsIs", "50%d %s %n\n", {"GUEST: 50%d %s %n"}},
                      LineCase{"UnendedLineIsNotLogged", "pending", {}}),
    [](const ::testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

// Every byte value but newline, tab and carriage return: kept, or dropped with its value logged.
TEST_F(SerialConsole, EachByteIsKeptOrReportedAsNonPrintable) {
    for (int c = 0; c < 256; ++c) {
        if (c == '\n' || c == '\t' || c == '\r') {
            continue;
        }
        SCOPED_TRACE(c);
        tb::LogClear();
        Send(std::string(1, static_cast<char>(c)) + "\n");
        if (c >= 0x14 && c <= 0x7e) {
            EXPECT_EQ(Lines{"GUEST: " + std::string(1, static_cast<char>(c))}, tb::LogMessages());
        } else {
            EXPECT_EQ(
                (Lines{tb::Format("Non-printable character %02x sent to console", c), "GUEST: "}),
                tb::LogMessages());
        }
    }
}

TEST_F(SerialConsole, OnlyTheLowByteOfTheWrittenValueIsTransmitted) {
    ASSERT_EQ(0, Write(0, 0xffffff41));
    ASSERT_EQ(0, Write(0, 0x10a));
    EXPECT_EQ(Lines{"GUEST: A"}, tb::LogMessages());
}

TEST_F(SerialConsole, FullLineDropsEveryByteButTheNewline) {
    const std::string full(2048, 'x');
    Send(full);
    EXPECT_TRUE(tb::LogMessages().empty());
    // Past the last place even a tab, a carriage return or a non-printable byte is simply
    // dropped for want of room, one line each.
    Send(std::string("y\t\r\x01", 4));
    EXPECT_EQ(Lines(4, "Console character buffer is full"), tb::LogMessages());
    tb::LogClear();
    Send("\nz\n");
    EXPECT_EQ((Lines{"GUEST: " + full, "GUEST: z"}), tb::LogMessages());
}

TEST_F(SerialConsole, TabNearTheEndAddsOnlyTheSpacesThatFit) {
    Send(std::string(2048 - 3, 'x') + "\t");
    EXPECT_EQ(Lines(5, "Console character buffer is full"), tb::LogMessages());
    tb::LogClear();
    Send("\n");
    EXPECT_EQ(Lines{"GUEST: " + std::string(2048 - 3, 'x') + "   "}, tb::LogMessages());
}

TEST_F(SerialConsole, TabThatJustFillsTheLineLogsNothing) {
    Send(std::string(2048 - 8, 'x') + "\t\n");
    EXPECT_EQ(Lines{"GUEST: " + std::string(2048 - 8, 'x') + "        "}, tb::LogMessages());
}

}  // namespace
