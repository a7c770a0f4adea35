// A guest input driver in a few lines: it enables the interrupt and, on each raised line, clears
// pending, takes every new message out of the ring and hands back its consumer index. The host
// side sends a few key and touch events, each once the previous one has been taken, and one
// message too long for a slot. Then the guest reads its other registers and its boot parameters.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "devices/input/input_device.h"
#include "testbench/demo_scenarios.h"
#include "testbench/release_log.h"

namespace demo {

namespace {

using EnqueueFn = bool(__cdecl*)(const void*, int32_t);

constexpr DWORD kPollMs = 50;        // the guest looks for the end this often
constexpr DWORD kDeliveryMs = 5000;  // how long the host waits for a message to be taken

// Runs on its own thread until told to stop; taken counts the messages it has handed back.
void GuestDriver(tb::Device& device, const std::atomic<bool>& stop, std::atomic<uint32_t>& taken) {
    uint32_t consumer = device.Read32(kInputRegConsumer);
    while (!stop) {
        if (!device.WaitIrqLevel(1, kPollMs)) {
            continue;
        }
        device.Write32(kInputRegStatus, 0);  // first, so a message placed meanwhile raises it again
        const uint32_t producer = device.Read32(kInputRegProducer);
        for (; consumer != producer; ++consumer) {
            // The host sends NUL-terminated texts; the slot bounds the scan in any case.
            const char* slot = reinterpret_cast<const char*>(device.Shared(1)) +
                               (consumer % kInputSlotCount) * kInputSlotSize;
            std::printf("   guest: message %u: \"%.*s\"\n", static_cast<unsigned>(consumer),
                        static_cast<int>(strnlen(slot, kInputSlotSize)), slot);
        }
        std::fflush(stdout);
        device.Write32(kInputRegConsumer, consumer);
        taken = consumer;
    }
}

}  // namespace

void Input(tb::Monitor&, tb::Device& device) {
    const EnqueueFn enqueue = tb::Library::Get().Export<EnqueueFn>("InputEnqueueMessage");
    std::printf("== guest input driver: interrupt on, then events from the host\n");
    std::fflush(stdout);
    device.Write32(kInputRegControl, kInputControlIrqEnable);

    std::atomic<bool> stop{false};
    const uint32_t consumerAtStart = device.Read32(kInputRegConsumer);
    std::atomic<uint32_t> taken{consumerAtStart};
    std::thread guest(GuestDriver, std::ref(device), std::cref(stop), std::ref(taken));

    const char* const kEvents[] = {"key down 0x1e", "key up 0x1e", "touch x=120 y=640",
                                   "touch x=124 y=610", "touch up"};
    for (const char* event : kEvents) {
        ++Seen().inputSent;
        const uint32_t before = taken;
        std::printf("   host: InputEnqueueMessage(\"%s\")\n", event);
        std::fflush(stdout);
        const bool queued = enqueue(event, static_cast<int32_t>(std::strlen(event) + 1));
        for (DWORD waited = 0; queued && taken == before && waited < kDeliveryMs; ++waited) {
            Sleep(1);
        }
        if (!queued || taken == before) {
            std::printf("   host: not delivered\n");
        }
    }
    stop = true;
    guest.join();
    Seen().inputDelivered = taken - consumerAtStart;

    char tooLong[300];
    std::memset(tooLong, 'x', sizeof(tooLong));
    std::printf(
        "   host: next, on purpose, a 300-byte message, longer than a 256-byte slot: the library "
        "refuses it and says \"Cannot enqueue input message of length 300\"\n");
    std::fflush(stdout);
    const bool queued = enqueue(tooLong, sizeof(tooLong));
    tb::LogEchoFlush();
    std::printf("   host: InputEnqueueMessage returned %s\n", queued ? "true" : "false");

    std::printf("== guest view of the other registers\n");
    const struct {
        uint32_t offset;
        const char* name;
    } kRegisters[] = {
        {kInputRegSlotCount, "slot count"}, {kInputRegSlotSize, "slot size"},
        {kInputRegGlPort, "GL port"},       {kInputRegSensorPort, "host sensor port"},
        {kInputRegVmNumber, "VM number"},
    };
    for (const auto& reg : kRegisters) {
        std::printf("   0x%02x %-16s 0x%08x\n", static_cast<unsigned>(reg.offset), reg.name,
                    static_cast<unsigned>(device.Read32(reg.offset)));
    }
    const char* boot = reinterpret_cast<const char*>(device.Shared(2));
    std::printf("   boot parameters: \"%.*s\"\n",
                static_cast<int>(strnlen(boot, kInputBootParamsSize)), boot);
    std::fflush(stdout);
}

}  // namespace demo
