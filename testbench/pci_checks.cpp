#include "testbench/pci_checks.h"

#include <gtest/gtest.h>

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

}  // namespace tb
