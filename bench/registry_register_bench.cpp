// Cost of a register whose value comes from the registry at every read: the input device's
// GlPort register, read through its window handler, against opening the same key, querying the
// same value and closing the key again directly.
//
// The handler is called the way the monitor calls it, without the test monitor's own dispatch,
// so that the figure is the library's alone.
#include <windows.h>

#include <cstdint>
#include <cstdio>
#include <string>

#include "bench/bench_table.h"
#include "devices/input/input_device.h"
#include "testbench/monitor.h"
#include "testbench/registry.h"

namespace {

constexpr int kRounds = 15;
constexpr uint32_t kReadsPerRound = 2000;
constexpr uint32_t kGlPort = 22468;

volatile uint32_t g_sink;  // every value read ends here

double RegisterRound(const tb::Device::WindowHandlers& window) {
    return bench::NsPerOp(kReadsPerRound, [&](uint32_t) {
        uint32_t value = 0;
        window.read(window.ins, window.pvUser, window.base + kInputRegGlPort, &value, 4);
        g_sink = value;
    });
}

double BaselineRound(const std::wstring& keyPath) {
    return bench::NsPerOp(kReadsPerRound, [&](uint32_t) {
        HKEY key = nullptr;
        uint32_t value = 0;
        if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, keyPath.c_str(), 0, KEY_READ, &key) ==
            ERROR_SUCCESS) {
            DWORD type = REG_NONE;
            DWORD size = sizeof(value);
            RegQueryValueExW(key, L"GlPort", nullptr, &type, reinterpret_cast<BYTE*>(&value),
                             &size);
            RegCloseKey(key);
        }
        g_sink = value;
    });
}

}  // namespace

int main() {
    tb::ScopedVmRegistry registry;
    registry.SetDword(tb::Key::Config, L"GlPort", kGlPort);
    const std::wstring keyPath = tb::KeyPath(tb::Key::Config);

    tb::Monitor monitor;
    monitor.SetIrqRecording(tb::IrqRecording::kCountOnly);
    tb::Device& device = monitor.ConstructAndPlace("orvinput");
    if (!device.constructed()) {
        std::printf("registry register: the device was not built (%d)\n", device.constructStatus());
        return 1;
    }
    const tb::Device::WindowHandlers window = device.Window();
    if (window.read == nullptr || device.Read32(kInputRegGlPort) != kGlPort) {
        std::printf("registry register: GlPort does not read %u\n", kGlPort);
        return 1;
    }

    BaselineRound(keyPath);  // warm-up
    const bench::Pair pair = bench::MeasurePair(
        kRounds, [&] { return RegisterRound(window); }, [&] { return BaselineRound(keyPath); });
    bench::Row("GlPort register read (registry value)", pair, 1.1);

    device.Destruct();
    return 0;
}
