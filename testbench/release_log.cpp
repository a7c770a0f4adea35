/*
 * Turns the records kept by the runtime stub into strings that tests compare, and passes on the
 * stub's switches. LogMessages and LogCount work on the copy that LogRecords makes afresh, so the
 * strings they handle outlive a later clear. The stub locks for one call at a time, not for a
 * whole read, so other threads may log between two calls. Format and the two line builders make
 * the expected side of a comparison.
 */
#include "testbench/release_log.h"

#include <cstdarg>
#include <cstdio>

#include "testbench/monitor.h"
#include "testbench/runtime/release_log_api.h"

namespace tb {

namespace {
constexpr char kPrefix[] = "orvdevices: ";
}

std::vector<LogRecord> LogRecords() {
    std::vector<LogRecord> records;
    // The count is read once, so lines that arrive during the loop are left for a later call.
    const uint32_t count = TbLogCount();
    for (uint32_t i = 0; i < count; ++i) {
        const char* format = TbLogFormat(i);
        const char* text = TbLogText(i);
        if (format == nullptr || text == nullptr) {
            break;  // cleared meanwhile
        }
        records.push_back(LogRecord{format, text});
    }
    return records;
}

std::vector<std::string> LogMessages() {
    std::vector<std::string> messages;
    for (const LogRecord& record : LogRecords()) {
        std::string text = record.text;
        if (text.compare(0, sizeof(kPrefix) - 1, kPrefix) == 0) {
            text.erase(0, sizeof(kPrefix) - 1);
        }
        // Takes off one newline at most: a text ending in two keeps the first.
        if (!text.empty() && text.back() == '\n') {
            text.pop_back();
        }
        messages.push_back(std::move(text));
    }
    return messages;
}

size_t LogCount(const std::string& message) {
    size_t n = 0;
    for (const std::string& m : LogMessages()) {
        n += m == message ? 1 : 0;
    }
    return n;
}

void LogClear() {
    TbLogClear();
}

std::vector<LogRecord> LogTake() {
    std::vector<LogRecord> records = LogRecords();
    // Drops as many as were copied: if 5 were copied and 2 more arrived since, the 5 oldest go and
    // the 2 stay.
    TbLogDropOldest(static_cast<uint32_t>(records.size()));
    return records;
}
uint32_t LogLookupFlags() {
    return TbLogLastLookupFlags();
}
uint32_t LogLookupCount() {
    return TbLogLookupCount();
}
void LogEcho(bool echo) {
    TbLogSetEcho(echo ? 1 : 0);
}
void LogEchoFlush() {
    TbLogEchoFlush();
}

LoggerOff::LoggerOff() {
    TbLogSetEnabled(0);
}
// Switches the logger on whatever its state was before, so when two of these are nested, the end
// of the inner one already restores logging.
LoggerOff::~LoggerOff() {
    TbLogSetEnabled(1);
}

std::string Format(const char* format, ...) {
    va_list args;
    va_start(args, format);
    // Measuring uses up an argument list, so it works on a copy and the original is kept for the
    // writing pass.
    va_list measure;
    va_copy(measure, args);
    const int length = _vscprintf(format, measure);
    va_end(measure);
    // A formatting error gives a negative length and so an empty string.
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        _vsnprintf(&text[0], text.size() + 1, format, args);
    }
    va_end(args);
    return text;
}

std::string ConstructorLine(const Device& dev, const char* constructor) {
    return Format("%s -> %p %d %p", constructor, static_cast<void*>(dev.ins()),
                  static_cast<int>(dev.ins()->iInstance), static_cast<void*>(ConfigNode()));
}

std::string DestructorLine(const Device& dev, const char* destructor) {
    return Format("%s -> %p", destructor, static_cast<void*>(dev.ins()));
}

}  // namespace tb
