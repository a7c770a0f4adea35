// The monitor's main job, played by the test monitor: load the library, register its records,
// construct every device and drive the built ones through small scripted guest drivers, with the
// release log shown live.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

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

Tally& Seen() {
    static Tally tally;
    return tally;
}

std::string HostPath(const std::wstring& windowsPath) {
    // Wine's own export; absent on Windows.
    using UnixNameFn = char*(__cdecl*)(const wchar_t*);
    const auto unixName = reinterpret_cast<UnixNameFn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (unixName != nullptr) {
        if (char* name = unixName(windowsPath.c_str())) {
            const std::string path = name;
            HeapFree(GetProcessHeap(), 0, name);
            return path;
        }
    }
    std::string narrow;
    for (wchar_t c : windowsPath) {
        narrow += static_cast<char>(c);
    }
    return narrow;
}

}  // namespace demo

namespace {

// "all 5", or "3 of 5" when some did not arrive.
std::string Of(unsigned got, unsigned wanted) {
    return got == wanted ? "all " + std::to_string(wanted)
                         : std::to_string(got) + " of " + std::to_string(wanted);
}

// What each device showed, once all are destroyed.
void PrintSummary(const std::vector<tb::Device*>& devices, unsigned destroyed) {
    const demo::Tally& seen = demo::Seen();
    const unsigned saved = static_cast<unsigned>(seen.framesSaved.size());
    std::printf("== summary: what each device showed\n");
    std::printf("   orvserial: %u console lines of the guest in the release log (GUEST: ...)\n",
                seen.consoleLines);
    std::printf("   orvvideo:  %s frames saved by the front end:\n",
                Of(saved, seen.framesDrawn).c_str());
    for (const std::string& path : seen.framesSaved) {
        std::printf("              %s\n", path.c_str());
    }
    std::printf("   orvinput:  %s host messages delivered to the guest\n",
                Of(seen.inputDelivered, seen.inputSent).c_str());
    std::printf("   orvcamera: %s front-end frames received in the guest's slots\n",
                Of(seen.cameraFrames, seen.cameraWanted).c_str());
    std::printf("   orvpgaipc: connect %s, transfer %s, interrupt %s\n",
                seen.glConnected ? "succeeded" : "FAILED",
                seen.glTransferAnswer != 0 ? "answered by the library" : "NOT answered",
                seen.glInterruptAcked ? "raised and acknowledged" : "NOT acknowledged");
    std::printf(
        "   orvaudio:  %u guest command reached the back end; %s host commands acknowledged"
        " by the guest\n",
        seen.audioToBackEnd, Of(seen.audioToGuest, seen.audioToGuestSent).c_str());
    std::printf(
        "   orvsensor: %s host messages consumed by the guest; %s guest records read by"
        " the host\n",
        Of(seen.sensorToGuest, seen.sensorToGuestSent).c_str(),
        Of(seen.sensorToHost, seen.sensorToHostSent).c_str());
    std::printf("   %s devices destroyed\n",
                Of(destroyed, static_cast<unsigned>(devices.size())).c_str());
    std::fflush(stdout);
}

}  // namespace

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
    std::printf(
        "== lines beginning \"==\" or indented are the demo's own guest drivers and host side; "
        "lines beginning \"orvdevices: \" are the library's release log\n");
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

    std::vector<tb::Device*> devices;
    for (PCPDMDEVREG reg : monitor.offered()) {
        std::printf("== constructing %s\n", reg->szName);
        std::fflush(stdout);
        tb::Device& dev = monitor.Construct(reg->szName);
        devices.push_back(&dev);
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
    // As the monitor does at the end of a VM; a device whose constructor failed has nothing to
    // destroy.
    unsigned destroyed = 0;
    for (tb::Device* dev : devices) {
        if (dev->constructed() && dev->Destruct() == 0) {
            ++destroyed;
        }
    }
    tb::LogEchoFlush();
    PrintSummary(devices, destroyed);
    return status == 0 && destroyed == devices.size() ? 0 : 1;
}
