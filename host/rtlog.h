// The monitor runtime's release logger, as imported from DaraRI.dll.
#pragma once

#include <cstdint>

extern "C" {

// printf-style entry of a logger; the logger supplies its own instance.
typedef void(__cdecl* PFNRTLOGGER)(const char* pszFormat, ...);

// The runtime owns this structure; the library reads only pfnLogger. The fields before it are
// the runtime's own, laid out here once so that the library and the test runtime agree.
struct RTLOGGER {
    uint32_t u32Magic;
    uint32_t fFlags;
    void* pvRuntime;
    PFNRTLOGGER pfnLogger;
};
typedef RTLOGGER* PRTLOGGER;

#define RTLOGGER_MAGIC 0x19281207u

// Low 16 bits: group flags; high 16 bits: log group.
#define RTLOGGRPFLAGS_LEVEL_1 0x0010u
#define RTLOG_REL_GROUP_DEVICES 0x0020u

#ifdef ORV_BUILDING_RUNTIME
__declspec(dllexport)
#else
__declspec(dllimport)
#endif
    PRTLOGGER __cdecl RTLogRelGetDefaultInstanceEx(uint32_t fFlagsAndGroup);

}  // extern "C"
