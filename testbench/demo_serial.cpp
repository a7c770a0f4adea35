// A guest console driver in a few lines: it sets the line up the way a kernel's early console
// does, then prints some lines byte by byte, one with a tab and one longer than the device keeps.
#include <cstdio>
#include <string>

#include "testbench/demo_scenarios.h"
#include "testbench/release_log.h"

namespace demo {

namespace {

constexpr RTIOPORT kCom1 = 0x3f8;

void Print(tb::Monitor& monitor, const std::string& line) {
    for (unsigned char c : line + "\r\n") {
        monitor.PortWrite(kCom1, c, 1);
    }
}

}  // namespace

void Serial(tb::Monitor& monitor, tb::Device&) {
    std::printf("== guest console on COM1: line setup, then console output\n");
    std::fflush(stdout);
    monitor.PortWrite(kCom1 + 3, 0x80, 1);  // DLAB on
    monitor.PortWrite(kCom1 + 0, 0x01, 1);  // divisor 1: 115200 baud
    monitor.PortWrite(kCom1 + 1, 0x00, 1);
    monitor.PortWrite(kCom1 + 3, 0x03, 1);  // DLAB off, 8 data bits, no parity, 1 stop bit
    tb::LogEchoFlush();
    std::printf(
        "   guest: FIFO control 0xc7 (FIFOs on and cleared), as a console driver writes it; the "
        "console keeps no FIFO, says \"Cannot handle FIFO control c7\" and accepts the write\n");
    std::fflush(stdout);
    monitor.PortWrite(kCom1 + 2, 0xc7, 1);
    monitor.PortWrite(kCom1 + 4, 0x03, 1);  // DTR and RTS

    Print(monitor, "Booting Android guest kernel");
    Print(monitor, "init:\tstarting services");
    // 2,100 characters: the first 2,048 are kept; each further byte, the carriage return included,
    // is reported as dropped.
    tb::LogEchoFlush();
    std::printf(
        "   guest: next, on purpose, a line of 2,100 characters: the console keeps 2,048 and says "
        "\"buffer is full\" for each of the 53 bytes past them\n");
    std::fflush(stdout);
    Print(monitor, "long line: " + std::string(2100 - 11, '='));
    Print(monitor, "console ready");
    for (const std::string& message : tb::LogMessages()) {
        Seen().consoleLines += message.compare(0, 7, "GUEST: ") == 0 ? 1 : 0;
    }
}

}  // namespace demo
