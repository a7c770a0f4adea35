// A guest console driver in a few lines: it sets the line up the way a kernel's early console
// does, then prints some lines byte by byte, one with a tab and one longer than the device keeps.
#include <cstdio>
#include <string>

#include "testbench/demo_scenarios.h"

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
    monitor.PortWrite(kCom1 + 2, 0xc7, 1);  // FIFO on and cleared: the device has none
    monitor.PortWrite(kCom1 + 4, 0x03, 1);  // DTR and RTS

    Print(monitor, "Booting Android guest kernel");
    Print(monitor, "init:\tstarting services");
    // 2,100 characters: the first 2,048 are kept; each further byte, the carriage return included,
    // is reported as dropped.
    Print(monitor, "long line: " + std::string(2100 - 11, '='));
    Print(monitor, "console ready");
}

}  // namespace demo
