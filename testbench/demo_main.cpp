// The monitor's main job, played by the test monitor: load the library, register its records,
// construct every device and drive the ones that are built, with the release log shown live.
#include <cstdio>
#include <string>

#include "testbench/monitor.h"
#include "testbench/release_log.h"

int main() {
    tb::LogEcho(true);
    std::printf("== loading orvdevices.dll and registering its devices\n");
    std::fflush(stdout);
    tb::Monitor monitor;
    const int status = monitor.Register();
    std::printf("== VBoxDevicesRegister returned %d with %u records\n", status,
                static_cast<unsigned>(monitor.offered().size()));
    for (PCPDMDEVREG reg : monitor.offered()) {
        std::printf("   %-10s %-30s cbInstance %u\n", reg->szName, reg->pszDescription,
                    reg->cbInstance);
    }
    std::fflush(stdout);

    std::printf("== constructing the devices\n");
    std::fflush(stdout);
    for (PCPDMDEVREG reg : monitor.offered()) {
        tb::Device& dev = monitor.Construct(reg->szName);
        if (dev.constructed()) {
            dev.PlaceAll();
        }
        std::fflush(stderr);
        std::printf("   %-10s constructor returned %d\n", reg->szName, dev.constructStatus());
        std::fflush(stdout);
    }
    std::printf("== destroying the devices\n");
    std::fflush(stdout);
    return status == 0 ? 0 : 1;
}
