#include "testbench/pci_checks.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "testbench/release_log.h"

namespace tb {

void ExpectPciIdentity(const Device& dev, uint16_t vendorId, uint16_t deviceId, uint16_t command,
                       uint8_t interruptPin) {
    struct Field {
        unsigned offset, width;
        uint32_t value;
    };
    const Field fields[] = {{0x00, 2, vendorId}, {0x02, 2, deviceId}, {0x04, 2, command},
                            {0x06, 2, 0x0080},   {0x3c, 1, 0xff},     {0x3d, 1, interruptPin}};
    for (const Field& f : fields) {
        EXPECT_EQ(f.value, f.width == 1 ? dev.Config8(f.offset) : dev.Config16(f.offset))
            << "configuration offset " << f.offset;
    }
}

void ExpectRefused(Device& dev, const RefusedAccess& access) {
    SCOPED_TRACE(access.line != nullptr ? access.line : "silent refusal");
    LogClear();
    uint8_t buffer[12];
    std::memset(buffer, 0xA5, sizeof(buffer));
    if (access.write) {
        EXPECT_EQ(-2, dev.Write(access.offset, buffer, access.cb));
    } else {
        EXPECT_EQ(-2, dev.Read(access.offset, buffer, access.cb));
        for (unsigned i = 0; i < sizeof(buffer); ++i) {
            EXPECT_EQ(i < access.cb ? 0x00 : 0xA5, buffer[i]) << "byte " << i;
        }
    }
    const std::vector<std::string> expected =
        access.line != nullptr ? std::vector<std::string>{access.line} : std::vector<std::string>{};
    EXPECT_EQ(expected, LogMessages());
}

}  // namespace tb
