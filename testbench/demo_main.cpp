// The monitor's main job, played by the test monitor: load the library, register its records,
// construct every device and drive the built ones through small scripted guest drivers, with the
// release log shown live.
#include <cstdio>
#include <cstring>
#include <string>

#include "testbench/demo_scenarios.h"
#include "testbench/monitor.h"
#include "testbench/registry.h"
#include "testbench/release_log.h"

namespace demo {

Scenario ScenarioFor(const char* deviceName) {
    static const struct {
        const char* name;
        Scenario scenario;
    } kScenarios[] = {
        {"orvserial", Serial}, {"orvvideo", Video}, {"orvinput", Input},   {"orvcamera", Camera},
        {"orvpgaipc", GlPipe}, {"orvaudio", Audio}, {"orvsensor", Sensor},
    };
    for (const auto& entry : kScenarios) {
        if (std::strcmp(entry.name, deviceName) == 0) {
            return entry.scenario;
        }
    }
    return nullptr;
}

}  // namespace demo

int main() {
    // The VM's settings, as the product's installer would have left them.
    tb::ScopedVmRegistry registry;
    registry.SetString(tb::Key::Guest, L"BootParameters",
                       L"androidboot.hardware=orv androidboot.console=ttyS0");
    registry.SetDword(tb::Key::Config, L"GlPort", 22468);
    registry.SetDword(tb::Key::Config, L"HostSensorPort", 22471);
    registry.SetDword(tb::Key::Config, L"GlMode", 1);
    registry.SetDword(tb::Key::Config, L"Camera", 1);

    tb::LogEcho(true);
    std::printf("== loading orvdevices.dll and registering its devices\n");
    std::fflush(stdout);
    tb::Monitor monitor;
    const int status = monitor.Register();
    tb::LogEchoFlush();
    std::printf("== VBoxDevicesRegister returned %d with %u records\n", status,
                static_cast<unsigned>(monitor.offered().size()));
    for (PCPDMDEVREG reg : monitor.offered()) {
        std::printf("   %-10s %-30s cbInstance %u\n", reg->szName, reg->pszDescription,
                    reg->cbInstance);
    }
    std::fflush(stdout);

    for (PCPDMDEVREG reg : monitor.offered()) {
        std::printf("== constructing %s\n", reg->szName);
        std::fflush(stdout);
        tb::Device& dev = monitor.Construct(reg->szName);
        tb::LogEchoFlush();
        std::printf("   constructor returned %d\n", dev.constructStatus());
        std::fflush(stdout);
        if (!dev.constructed()) {
            continue;
        }
        dev.PlaceAll();
        if (demo::Scenario scenario = demo::ScenarioFor(reg->szName)) {
            scenario(monitor, dev);
            tb::LogEchoFlush();
            std::fflush(stdout);
        }
    }
    tb::LogEchoFlush();
    std::printf("== destroying the devices\n");
    std::fflush(stdout);
    return status == 0 ? 0 : 1;
}
