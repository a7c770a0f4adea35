#include "devices/serial/serial_device.h"

#include "core/dev_log.h"

namespace {

// Register offsets from the base port. Each is one byte wide.
constexpr uint32_t kRegData = 0;         // write: transmit (DLAB clear) or divisor low (DLAB set)
constexpr uint32_t kRegIer = 1;          // interrupt enable; write with DLAB set: divisor high
constexpr uint32_t kRegFifo = 2;         // read: interrupt identification; write: FIFO control
constexpr uint32_t kRegLineControl = 3;  // line control, read and write
constexpr uint32_t kRegModem = 4;        // modem control, write only
constexpr uint32_t kRegLineStatus = 5;   // line status, read only

// Bits and values.
constexpr uint8_t kLcrDlab = 0x80;  // line control: the divisor latch takes offsets 0 and 1
// Line status: the transmitter holding register is always empty, since a transmitted byte is
// consumed at once, and no byte is ever received.
constexpr uint8_t kLineStatusIdle = 0x20;
// Modem control DTR | RTS, what a console driver sets; anything else (loopback, OUT2 for the
// interrupt line) would need a feature this device lacks.
constexpr uint8_t kModemDtrRts = 0x03;

constexpr RTIOPORT kBasePort = 0x3f8;
constexpr RTIOPORT kPortCount = 8;

constexpr uint8_t kNewline = 0x0a;
constexpr uint8_t kCarriageReturn = 0x0d;
constexpr uint8_t kTab = 0x09;
constexpr unsigned kTabWidth = 8;
constexpr uint8_t kFirstKept = 0x14;  // 0x14..0x1f are kept as well as the printable range
constexpr uint8_t kLastKept = 0x7e;

// The register offset of a port. A port below the base wraps to a large offset, so every port
// outside the eight falls into the refused cases of the handlers.
uint32_t OffsetOf(const SerialState* state, RTIOPORT port) {
    return static_cast<uint32_t>(port) - state->basePort;
}

}  // namespace

// The byte is examined in this order: a newline ends even a full line, and a full line drops every
// other byte, a tab included, with one log line each.
void SerialPutChar(SerialState* state, uint8_t c) {
    if (c == kNewline) {
        DevLog("GUEST: %s", state->line);
        state->count = 0;
        state->line[0] = '\0';
        return;
    }
    // The count is read once: the handlers take no lock, and with a snapshot two vCPUs writing
    // at once can at worst lose a character, never index past the line. line[kSerialLineCapacity]
    // is only ever written with NUL, so the logged line always ends inside the buffer.
    const uint32_t count = state->count;
    if (count >= kSerialLineCapacity) {
        DevLog("Console character buffer is full");
        return;
    }
    if (c == kCarriageReturn) {
        return;
    }
    if (c == kTab) {
        // Each space meets the full-line test on its own, so a tab near the end is cut short.
        for (unsigned i = 0; i < kTabWidth; ++i) {
            SerialPutChar(state, ' ');
        }
        return;
    }
    if (c < kFirstKept || c > kLastKept) {
        DevLog("Non-printable character %02x sent to console", c);
        return;
    }
    state->line[count] = static_cast<char>(c);
    state->line[count + 1] = '\0';
    state->count = count + 1;
}

int __cdecl SerialIoPortRead(PPDMDEVINS pDevIns, void*, RTIOPORT port, uint32_t* pu32,
                             unsigned cb) {
    const SerialState* state = PDMINS_2_DATA<SerialState>(pDevIns);
    const uint32_t offset = OffsetOf(state, port);
    if (cb != 1) {
        DevLog("Cannot read %d bytes from I/O register %04x", static_cast<int>(cb), offset);
        return VERR_INVALID_PARAMETER;
    }
    switch (offset) {
        case kRegIer:  // the interrupt enable, whatever DLAB says: the divisor is never read back
            *pu32 = state->ier;
            return VINF_SUCCESS;
        case kRegFifo:  // no interrupt is ever pending
            *pu32 = 0;
            return VINF_SUCCESS;
        case kRegLineControl:
            *pu32 = state->lcr;
            return VINF_SUCCESS;
        case kRegLineStatus:
            *pu32 = kLineStatusIdle;
            return VINF_SUCCESS;
        default:  // no receiver, no modem status, no scratch register, and nothing past offset 7
            DevLog("Cannot read from I/O register %04x", offset);
            return VERR_INVALID_PARAMETER;
    }
}

int __cdecl SerialIoPortWrite(PPDMDEVINS pDevIns, void*, RTIOPORT port, uint32_t u32, unsigned cb) {
    SerialState* state = PDMINS_2_DATA<SerialState>(pDevIns);
    const uint32_t offset = OffsetOf(state, port);
    if (cb != 1) {
        DevLog("Cannot write %d bytes to I/O port %04x", static_cast<int>(cb), offset);
        return VERR_INVALID_PARAMETER;
    }
    const uint8_t byte = static_cast<uint8_t>(u32);
    const bool dlab = (state->lcr & kLcrDlab) != 0;
    switch (offset) {
        case kRegData:
            if (dlab) {
                state->divisor = static_cast<uint16_t>((state->divisor & 0xff00) | byte);
                DevLog("Serial divisor latch is now %04x", state->divisor);
            } else {
                SerialPutChar(state, byte);
            }
            return VINF_SUCCESS;
        case kRegIer:
            if (dlab) {
                state->divisor = static_cast<uint16_t>((state->divisor & 0x00ff) | (byte << 8));
                DevLog("Divisor latch is now %04x", state->divisor);
            } else {
                state->ier = byte;
                DevLog("IER = %02x", state->ier);
            }
            return VINF_SUCCESS;
        case kRegFifo:
            // There is no FIFO; the write is accepted so that the driver's setup carries on.
            DevLog("Cannot handle FIFO control %02x", byte);
            return VINF_SUCCESS;
        case kRegLineControl:
            state->lcr = byte;
            DevLog("Line control set to %02x", state->lcr);
            return VINF_SUCCESS;
        case kRegModem:
            if (byte == kModemDtrRts) {
                return VINF_SUCCESS;
            }
            DevLog("Cannot set modem control to 0x%02x", byte);
            return VERR_INVALID_PARAMETER;
        default:  // line status and modem status are read only; no scratch register
            DevLog("Cannot write to I/O port %04x", offset);
            return VERR_INVALID_PARAMETER;
    }
}

int __cdecl SerialConstruct(PPDMDEVINS pDevIns, int iInstance, PCFGMNODE pCfg) {
    DevLog("%s -> %p %d %p", "SerialConstruct", static_cast<void*>(pDevIns), iInstance,
           static_cast<void*>(pCfg));
    SerialState* state = PDMINS_2_DATA<SerialState>(pDevIns);
    // Set before the ports are registered, so that no handler sees it unset.
    state->basePort = kBasePort;
    const int status = pDevIns->pHlpR3->pfnIOPortRegister(pDevIns, kBasePort, kPortCount, nullptr,
                                                          SerialIoPortWrite, SerialIoPortRead,
                                                          nullptr, nullptr, "SERIAL");
    if (RT_FAILURE(status)) {
        DevLog("Cannot register serial I/O port: %d", status);
        return status;
    }
    return VINF_SUCCESS;
}
