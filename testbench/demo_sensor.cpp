// A guest sensor driver in a few lines. Host to guest: on each raised line it reads the message
// behind its length word, acknowledges the interrupt and says it has consumed the message, which
// lets the host's sender return. Guest to host: it writes records into its half of the page and
// a host reader thread collects them, 36 bytes each.
#include <windows.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <functional>
#include <thread>

#include "devices/sensor/sensor_device.h"
#include "testbench/demo_scenarios.h"

namespace demo {

namespace {

using EnqueueFn = uint32_t(__cdecl*)(const void*, uint32_t);
using DequeueFn = uint32_t(__cdecl*)(void*, uint32_t);

constexpr DWORD kPollMs = 50;        // the guest looks for the end this often
constexpr DWORD kDeliveryMs = 5000;  // how long the host waits for its reader

const char* const kHostMessages[] = {"accel x=0.12 y=9.79 z=0.33", "gyro x=0.00 y=0.01 z=-0.02",
                                     "light lux=310"};
const char* const kGuestRecords[] = {"enable accel rate=50", "enable light", "disable gyro"};
constexpr uint32_t kRecordCount = sizeof(kGuestRecords) / sizeof(kGuestRecords[0]);

void GuestDriver(tb::Device& device, const std::atomic<bool>& stop) {
    const uint8_t* half = device.Shared(1) + kSensorHostToGuestOffset;
    while (!stop) {
        if (!device.WaitIrqLevel(1, kPollMs)) {
            continue;
        }
        uint32_t length = 0;
        std::memcpy(&length, half, 4);
        length = length <= kSensorMaxMessageLength ? length : kSensorMaxMessageLength;
        std::printf("   guest: message of %u bytes: \"%.*s\"\n", static_cast<unsigned>(length),
                    static_cast<int>(length), reinterpret_cast<const char*>(half + 4));
        std::fflush(stdout);
        device.Write32(kSensorRegAcknowledge, 0);  // first: the next sender raises the line anew
        device.Write32(kSensorRegConsumed, 0);
    }
}

DWORD WINAPI HostReader(void*) {
    const DequeueFn dequeue = tb::Library::Get().Export<DequeueFn>("SensorDequeueMessage");
    for (uint32_t i = 0; i < kRecordCount; ++i) {
        char record[kSensorRecordSize + 1] = {};
        const uint32_t got = dequeue(record, kSensorRecordSize);
        if (got == 0) {
            break;
        }
        ++Seen().sensorToHost;
        std::printf("   host reader: SensorDequeueMessage returned %u: \"%s\"\n",
                    static_cast<unsigned>(got), record);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace

void Sensor(tb::Monitor&, tb::Device& device) {
    const EnqueueFn enqueue = tb::Library::Get().Export<EnqueueFn>("SensorEnqueueMessage");
    std::printf("== guest sensor driver: host messages, each acknowledged by the guest\n");
    std::fflush(stdout);
    std::atomic<bool> stop{false};
    std::thread guest(GuestDriver, std::ref(device), std::cref(stop));
    for (const char* message : kHostMessages) {
        std::printf("   host: SensorEnqueueMessage(\"%s\")\n", message);
        std::fflush(stdout);
        ++Seen().sensorToGuestSent;
        const uint32_t sent = enqueue(message, static_cast<uint32_t>(std::strlen(message)));
        Seen().sensorToGuest += sent != 0 ? 1 : 0;
        std::printf("   host: returned %u once the guest had consumed it\n",
                    static_cast<unsigned>(sent));
        std::fflush(stdout);
    }
    stop = true;
    guest.join();

    std::printf(
        "   host: next, on purpose, a 2045-byte message, one byte more than a message may have: "
        "the library refuses it and says why\n");
    std::fflush(stdout);
    static char tooLong[2045];
    std::fflush(stderr);
    std::printf("   host: returned %u\n", static_cast<unsigned>(enqueue(tooLong, sizeof(tooLong))));

    std::printf("== guest records, collected by a host reader thread\n");
    std::fflush(stdout);
    HANDLE reader = CreateThread(nullptr, 0, HostReader, nullptr, 0, nullptr);
    uint8_t* half = device.Shared(1) + kSensorGuestToHostOffset;
    for (const char* record : kGuestRecords) {
        ++Seen().sensorToHostSent;
        const uint32_t length = static_cast<uint32_t>(std::strlen(record));
        std::memcpy(half, &length, 4);
        std::memcpy(half + 4, record, length);
        std::printf("   guest: record of %u bytes, then the ready write\n",
                    static_cast<unsigned>(length));
        std::fflush(stdout);
        device.Write32(kSensorRegRecordReady, 0);
    }
    if (reader == nullptr || WaitForSingleObject(reader, kDeliveryMs) != WAIT_OBJECT_0) {
        // Still waiting for a record: the device's destruction releases it.
        std::printf("   host reader: not all records arrived\n");
    }
    if (reader != nullptr) {
        CloseHandle(reader);
    }
    std::fflush(stdout);
}

}  // namespace demo
