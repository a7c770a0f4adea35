// The library's one way to write diagnostics: lines of the monitor runtime's release log, each
// marked with the prefix "orvdevices: ".
#pragma once

// Formats the message with the platform's narrow printf conventions ("%S" takes a wide string) and
// hands it to the release logger. Without a logger the line is dropped. Never fails its caller.
void DevLog(const char* format, ...) __attribute__((format(ms_printf, 1, 2)));
