#include "core/dev_log.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "host/rtlog.h"

namespace {

// Flags in the low word, log group in the high word.
constexpr uint32_t kLogFlagsAndGroup = (RTLOG_REL_GROUP_DEVICES << 16) | RTLOGGRPFLAGS_LEVEL_1;

}  // namespace

void DevLog(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    // The C runtime's own formatter: one pass to measure, one to write, so the text is never cut.
    const int length = _vscprintf(format, measure);
    va_end(measure);
    if (length < 0) {
        va_end(args);
        return;
    }
    char* text = static_cast<char*>(std::malloc(static_cast<size_t>(length) + 1));
    if (text == nullptr) {
        va_end(args);
        return;
    }
    const int written = _vsnprintf(text, static_cast<size_t>(length) + 1, format, args);
    va_end(args);
    text[length] = '\0';

    // Looked up for every line: the runtime may switch its release logger on and off.
    PRTLOGGER logger = written >= 0 ? RTLogRelGetDefaultInstanceEx(kLogFlagsAndGroup) : nullptr;
    if (logger != nullptr && logger->pfnLogger != nullptr) {
        // The text is an argument, never a format: a '%' in a guest's line reaches the log as is.
        logger->pfnLogger("orvdevices: %s\n", text);
    }
    std::free(text);
}
