// Test controls of the runtime stub (DaraRI.dll): the stub's release logger keeps every call of
// its pfnLogger as one record, in order, so that tests can read what the library logged.
#pragma once

#include <cstdint>

#ifdef ORV_BUILDING_RUNTIME
#define TB_RUNTIME_API extern "C" __declspec(dllexport)
#else
#define TB_RUNTIME_API extern "C" __declspec(dllimport)
#endif

// Number of records kept since the last clear.
TB_RUNTIME_API uint32_t __cdecl TbLogCount(void);
// Record i: the format the logger was called with and the text it formatted. Null past the end.
// The pointers stay valid until TbLogClear.
TB_RUNTIME_API const char* __cdecl TbLogFormat(uint32_t i);
TB_RUNTIME_API const char* __cdecl TbLogText(uint32_t i);
TB_RUNTIME_API void __cdecl TbLogClear(void);
// Drops the oldest count records (all of them when fewer are kept); later ones stay in order.
TB_RUNTIME_API void __cdecl TbLogDropOldest(uint32_t count);
// With the logger off, RTLogRelGetDefaultInstanceEx returns null.
TB_RUNTIME_API void __cdecl TbLogSetEnabled(int enabled);
// The flags-and-group word of the latest lookup, and how many lookups were made.
TB_RUNTIME_API uint32_t __cdecl TbLogLastLookupFlags(void);
TB_RUNTIME_API uint32_t __cdecl TbLogLookupCount(void);
// Echo every record to standard error as it arrives; a run of copies of one line is echoed once,
// followed by how many times it came in a row when the run ends.
TB_RUNTIME_API void __cdecl TbLogSetEcho(int echo);
// Ends the current run of copies now, before the caller writes output of its own.
TB_RUNTIME_API void __cdecl TbLogEchoFlush(void);
