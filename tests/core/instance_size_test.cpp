// Each record declares exactly the instance data its device uses, and the test monitor hands
// over exactly that much: the byte after it is in a guard page, so a device that writes past its
// declared size faults at once.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstddef>

#include "devices/audio/audio_device.h"
#include "devices/camera/camera_device.h"
#include "devices/framebuffer/video_device.h"
#include "devices/glpipe/pgaipc_device.h"
#include "devices/input/input_device.h"
#include "devices/sensor/sensor_device.h"
#include "devices/serial/serial_device.h"
#include "testbench/monitor.h"

namespace {

struct DeviceSize {
    const char* name;
    size_t stateSize;
};

const DeviceSize kSizes[] = {
    {"orvserial", sizeof(SerialState)}, {"orvvideo", sizeof(VideoState)},
    {"orvinput", sizeof(InputState)},   {"orvcamera", sizeof(CameraState)},
    {"orvpgaipc", sizeof(PgaIpcState)}, {"orvaudio", sizeof(AudioState)},
    {"orvsensor", sizeof(SensorState)},
};

DWORD Protection(const void* address) {
    MEMORY_BASIC_INFORMATION info = {};
    return VirtualQuery(address, &info, sizeof(info)) == sizeof(info) ? info.Protect : 0;
}

TEST(InstanceSize, EveryRecordDeclaresTheSizeOfItsDeviceState) {
    tb::Monitor monitor;
    ASSERT_EQ(0, monitor.Register());
    for (const DeviceSize& device : kSizes) {
        SCOPED_TRACE(device.name);
        PCPDMDEVREG reg = monitor.Record(device.name);
        ASSERT_NE(nullptr, reg);
        EXPECT_EQ(device.stateSize, reg->cbInstance);
    }
}

TEST(InstanceSize, InstanceDataEndsAgainstTheGuardPage) {
    tb::Monitor monitor;
    ASSERT_EQ(0, monitor.Register());
    for (const DeviceSize& device : kSizes) {
        SCOPED_TRACE(device.name);
        tb::Device& dev = monitor.Construct(device.name);
        const uint8_t* data = dev.ins()->achInstanceData;
        const uint32_t size = dev.record()->cbInstance;
        EXPECT_EQ(0u, reinterpret_cast<uintptr_t>(data) % 8) << "8-byte aligned";
        EXPECT_EQ(static_cast<DWORD>(PAGE_READWRITE), Protection(data + size - 1));
        EXPECT_EQ(static_cast<DWORD>(PAGE_NOACCESS), Protection(data + size))
            << "the first byte past the instance data";
    }
}

TEST(InstanceSize, SizesThatCannotEndAgainstTheGuardAlignedAreRefused) {
    PDMDEVREG reg{};
    reg.u32Version = PDM_DEVREG_VERSION;
    reg.szName[0] = 'x';
    reg.cbInstance = 12;
    reg.pfnConstruct = [](PPDMDEVINS, int, PCFGMNODE) -> int {
        ADD_FAILURE() << "constructed over misaligned instance data";
        return 0;
    };
    tb::Monitor monitor;
    EXPECT_EQ(tb::kErrBadArgs, monitor.ConstructRecord(&reg).constructStatus());
}

}  // namespace
