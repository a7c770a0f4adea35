// The monitor runtime as far as the device library uses it: a release logger that records.
#include <windows.h>

#include <cstdarg>
#include <cstddef>
#include <cstdio>
#include <deque>
#include <mutex>
#include <string>

#include "host/rtlog.h"
#include "testbench/runtime/release_log_api.h"

namespace {

struct Record {
    std::string format;
    std::string text;
};

std::mutex g_mutex;
std::deque<Record> g_records;  // a deque keeps each record in place while others are added
bool g_enabled = true;
bool g_echo = false;
std::string g_echoLast;  // the latest line echoed
uint32_t g_echoRepeats;  // copies of it that arrived since, not echoed
uint32_t g_lastFlags;
uint32_t g_lookups;

// Says how often the latest echoed line came in a row, if more than once; a later copy of it is
// echoed again. Called under g_mutex.
void FlushEchoLocked() {
    if (g_echoRepeats != 0) {
        std::fprintf(stderr, "   [the line above %u times in a row]\n",
                     static_cast<unsigned>(g_echoRepeats + 1));
    }
    g_echoRepeats = 0;
    g_echoLast.clear();
    std::fflush(stderr);
}

// Echoes a line as it arrives, but a run of copies of one line only once, with its count.
void EchoLocked(const std::string& text) {
    if (!g_echoLast.empty() && text == g_echoLast) {
        ++g_echoRepeats;
        return;
    }
    FlushEchoLocked();
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
    g_echoLast = text;
}

void __cdecl RecordLine(const char* format, ...) {
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text(length > 0 ? static_cast<size_t>(length) : 0, '\0');
    if (length > 0) {
        std::vsnprintf(&text[0], text.size() + 1, format, args);
    }
    va_end(args);
    std::lock_guard<std::mutex> lock(g_mutex);
    if (g_echo) {
        EchoLocked(text);
    }
    g_records.push_back(Record{format, std::move(text)});
}

RTLOGGER g_logger = {RTLOGGER_MAGIC, 0, nullptr, RecordLine};

}  // namespace

extern "C" __declspec(dllexport) PRTLOGGER
    __cdecl RTLogRelGetDefaultInstanceEx(uint32_t fFlagsAndGroup) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_lastFlags = fFlagsAndGroup;
    ++g_lookups;
    return g_enabled ? &g_logger : nullptr;
}

TB_RUNTIME_API uint32_t __cdecl TbLogCount(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return static_cast<uint32_t>(g_records.size());
}

TB_RUNTIME_API const char* __cdecl TbLogFormat(uint32_t i) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return i < g_records.size() ? g_records[i].format.c_str() : nullptr;
}

TB_RUNTIME_API const char* __cdecl TbLogText(uint32_t i) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return i < g_records.size() ? g_records[i].text.c_str() : nullptr;
}

TB_RUNTIME_API void __cdecl TbLogClear(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_records.clear();
}

TB_RUNTIME_API void __cdecl TbLogDropOldest(uint32_t count) {
    std::lock_guard<std::mutex> lock(g_mutex);
    const size_t n = count < g_records.size() ? count : g_records.size();
    g_records.erase(g_records.begin(), g_records.begin() + static_cast<std::ptrdiff_t>(n));
}

TB_RUNTIME_API void __cdecl TbLogSetEnabled(int enabled) {
    std::lock_guard<std::mutex> lock(g_mutex);
    g_enabled = enabled != 0;
}

TB_RUNTIME_API uint32_t __cdecl TbLogLastLookupFlags(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lastFlags;
}

TB_RUNTIME_API uint32_t __cdecl TbLogLookupCount(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    return g_lookups;
}

TB_RUNTIME_API void __cdecl TbLogSetEcho(int echo) {
    std::lock_guard<std::mutex> lock(g_mutex);
    FlushEchoLocked();
    g_echo = echo != 0;
}

TB_RUNTIME_API void __cdecl TbLogEchoFlush(void) {
    std::lock_guard<std::mutex> lock(g_mutex);
    FlushEchoLocked();
}
