// The serial console under a hostile guest: any byte at any of its ports and a few outside, any
// access size, the divisor latch switched on and off, lines far past their capacity.
#include <cstring>
#include <string>

#include "devices/serial/serial_device.h"
#include "testbench/fuzz/fuzz.h"
#include "testbench/release_log.h"

namespace fuzz {

namespace {

constexpr RTIOPORT kBase = 0x3f8;
constexpr RTIOPORT kLineControl = kBase + 3;

// A byte as a console driver sends it, mostly printable, with the bytes the line rules treat
// apart (newline, tab, carriage return, the kept control range, the rest).
uint8_t ConsoleByte(Rng& rng) {
    const uint32_t pick = rng.Below(100);
    if (pick < 70) {
        return static_cast<uint8_t>(0x20 + rng.Below(0x5f));
    }
    if (pick < 78) {
        return '\n';
    }
    if (pick < 82) {
        return '\t';
    }
    if (pick < 85) {
        return '\r';
    }
    if (pick < 90) {
        return static_cast<uint8_t>(0x14 + rng.Below(12));
    }
    return static_cast<uint8_t>(rng.Next32());
}

// Mostly the eight ports, sometimes just outside them, sometimes anywhere.
RTIOPORT AnyPort(Rng& rng) {
    switch (rng.Below(8)) {
        case 0:
            return static_cast<RTIOPORT>(0x3f0 + rng.Below(0x18));
        case 1:
            return static_cast<RTIOPORT>(rng.Next32());
        default:
            return static_cast<RTIOPORT>(kBase + rng.Below(8));
    }
}

void Transmit(Run& run) {
    run.PortWrite(kBase, 1, ConsoleByte(run.rng()));
}

// A long stretch without newline, so that lines reach their capacity and tabs meet its end.
void TransmitBurst(Run& run) {
    Rng& rng = run.rng();
    const uint32_t length = 1 + rng.Below(700);
    for (uint32_t i = 0; i < length; ++i) {
        const uint8_t c = rng.OneIn(16) ? '\t' : static_cast<uint8_t>(0x20 + rng.Below(0x5f));
        run.PortWrite(kBase, 1, c);
    }
}

void PortWrite(Run& run) {
    Rng& rng = run.rng();
    const RTIOPORT port = AnyPort(rng);
    const unsigned cb = rng.OneIn(3) ? rng.Size() : 1;
    run.PortWrite(port, cb, rng.Value32(), rng.OneIn(2));
}

void PortRead(Run& run) {
    Rng& rng = run.rng();
    const RTIOPORT port = AnyPort(rng);
    const unsigned cb = rng.OneIn(3) ? rng.Size() : 1;
    run.PortRead(port, cb, nullptr, rng.OneIn(2));
}

void LineControl(Run& run) {
    static const uint32_t kValues[] = {0x80, 0x83, 0x03, 0x00};
    Rng& rng = run.rng();
    run.PortWrite(kLineControl, 1, rng.OneIn(4) ? rng.Next32() : rng.Pick(kValues));
}

void ModemControl(Run& run) {
    Rng& rng = run.rng();
    run.PortWrite(kBase + 4, 1, rng.OneIn(2) ? 3 : rng.Value32());
}

// A console line holds at most a line's capacity of the bytes the console keeps.
bool ConsoleLineAllowed(const std::string& message) {
    static const char kGuest[] = "GUEST: ";
    if (message.compare(0, sizeof(kGuest) - 1, kGuest) != 0) {
        return true;
    }
    const std::string line = message.substr(sizeof(kGuest) - 1);
    if (line.size() > kSerialLineCapacity) {
        return false;
    }
    for (const char c : line) {
        if (static_cast<uint8_t>(c) < 0x14 || static_cast<uint8_t>(c) > 0x7e) {
            return false;
        }
    }
    return true;
}

void Sanity(Run& run) {
    const SerialState& state = *run.device().State<SerialState>();
    run.Expect(state.count <= kSerialLineCapacity, "the line count stays within the line");
    run.Expect(std::memchr(state.line, '\0', sizeof(state.line)) != nullptr,
               "the line stays NUL-terminated");
    run.Expect(state.basePort == kBase, "the base port is unchanged");

    uint32_t value = 0;
    run.ExpectEq(0, run.PortWrite(kLineControl, 1, 0x03), "line control write");
    run.ExpectEq(0, run.PortRead(kLineControl, 1, &value), "line control read");
    run.ExpectEq(0x03, value & 0xFF, "line control reads back");
    run.ExpectEq(0, run.PortWrite(kBase, 1, '\n'), "newline");  // ends whatever the storm left
    for (const char c : std::string("fuzz sanity\n")) {
        run.PortWrite(kBase, 1, static_cast<uint8_t>(c));
    }
    run.Expect(tb::LogHas("GUEST: fuzz sanity"), "a console line reaches the log");
    run.ExpectEq(0, run.PortRead(kBase + 5, 1, &value), "line status read");
    run.ExpectEq(0x20, value, "line status reads transmitter empty");
    run.ExpectEq(0, run.PortRead(kBase + 2, 1, &value), "interrupt identification read");
    run.ExpectEq(0, value, "no interrupt is pending");
    run.ExpectEq(0, run.PortWrite(kBase + 1, 1, 0x0f), "interrupt enable write");
    run.ExpectEq(0, run.PortRead(kBase + 1, 1, &value), "interrupt enable read");
    run.ExpectEq(0x0f, value, "interrupt enable reads back");
    run.ExpectEq(0, run.PortWrite(kBase + 4, 1, 3), "modem control 3 is accepted");
    run.ExpectEq(static_cast<uint32_t>(VERR_INVALID_PARAMETER),
                 static_cast<uint32_t>(run.PortWrite(kBase, 2, 'x')), "2-byte write refused");
    run.ExpectEq(static_cast<uint32_t>(VERR_INVALID_PARAMETER),
                 static_cast<uint32_t>(run.PortWrite(kBase + 7, 1, 0)), "port 0x3ff refused");
}

Target MakeSerialTarget() {
    Target target;
    target.name = "serial";
    target.record = "orvserial";
    target.pci = false;
    target.actions = {
        {"transmit", 40, Transmit},       {"transmit burst", 3, TransmitBurst},
        {"port write", 20, PortWrite},    {"port read", 20, PortRead},
        {"line control", 5, LineControl}, {"modem control", 3, ModemControl},
    };
    target.logFormats = {
        "SerialConstruct -> %p %d %p",
        "Cannot register serial I/O port: %d",
        "GUEST: %s",
        "Console character buffer is full",
        "Non-printable character %02x sent to console",
        "Cannot read %d bytes from I/O register %04x",
        "Cannot read from I/O register %04x",
        "Cannot write %d bytes to I/O port %04x",
        "Cannot write to I/O port %04x",
        "Serial divisor latch is now %04x",
        "Divisor latch is now %04x",
        "IER = %02x",
        "Cannot handle FIFO control %02x",
        "Line control set to %02x",
        "Cannot set modem control to 0x%02x",
    };
    target.lineAllowed = ConsoleLineAllowed;
    target.sanity = Sanity;
    return target;
}

}  // namespace

FUZZ_TARGET(MakeSerialTarget);

}  // namespace fuzz
