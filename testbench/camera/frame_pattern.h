// The bytes the test front end writes for each frame, so that a test can tell frames apart and
// check a slot byte for byte.
#pragma once

#include <cstdint>

namespace camera_test {

inline uint8_t FrameByte(uint32_t frame, uint32_t offset) {
    return static_cast<uint8_t>(frame * 41u + offset * 7u + (offset >> 9) + 1u);
}

}  // namespace camera_test
