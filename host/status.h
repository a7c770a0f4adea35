// Status codes of the monitor's device-module interface.
//
// A status is a signed 32-bit value: 0 and positive values are success, negative values failure.
// The monitor's own negative statuses are handed back to it unchanged.
#pragma once

#include <cstdint>

constexpr int VINF_SUCCESS = 0;
constexpr int VERR_GENERAL_FAILURE = -1;
constexpr int VERR_INVALID_PARAMETER = -2;  // also the answer to a refused register access
constexpr int VERR_NO_MEMORY = -8;

inline bool RT_SUCCESS(int status) {
    return status >= 0;
}
inline bool RT_FAILURE(int status) {
    return status < 0;
}
