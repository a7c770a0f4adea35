// Reading the release log that the runtime stub records.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tb {

struct LogRecord {
    std::string format;  // the format pfnLogger was called with
    std::string text;    // what it formatted
};

std::vector<LogRecord> LogRecords();

// The library's messages: each record's text with the "orvdevices: " prefix and the prefix
// format's closing newline taken off. A message of its own ending in "\n" keeps that newline.
std::vector<std::string> LogMessages();

// How many messages equal the text exactly.
size_t LogCount(const std::string& message);
inline bool LogHas(const std::string& message) {
    return LogCount(message) != 0;
}

void LogClear();

// The records kept so far, taken out of the log: lines that other threads add meanwhile stay for
// the next call. Lets a long run check its log in pieces without holding every line.
std::vector<LogRecord> LogTake();

// The flags word of the latest logger lookup.
uint32_t LogLookupFlags();
uint32_t LogLookupCount();
// Echoes the library's lines to standard error as they arrive; a line that repeats is shown once
// with the number of times it came in a row. LogEchoFlush ends such a run before output of the
// caller's own.
void LogEcho(bool echo);
void LogEchoFlush();

// Switches the release logger off for its lifetime: lookups return null.
class LoggerOff {
  public:
    LoggerOff();
    ~LoggerOff();
    LoggerOff(const LoggerOff&) = delete;
    LoggerOff& operator=(const LoggerOff&) = delete;
};

// printf into a std::string with the C runtime's own formatter, the one the library uses, for
// building expected messages.
std::string Format(const char* format, ...) __attribute__((format(ms_printf, 1, 2)));

class Device;
// The line a constructor that logs its arguments writes first, "%s -> %p %d %p": its own name,
// the device instance, the instance number and the monitor's configuration handle.
std::string ConstructorLine(const Device& dev, const char* constructor);
// The line a destructor that logs its argument writes, "%s -> %p": its own name and the device
// instance.
std::string DestructorLine(const Device& dev, const char* destructor);

}  // namespace tb
