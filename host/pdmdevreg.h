// The device registration record and the registration callbacks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/pdmdev.h"

extern "C" {

constexpr uint32_t PDM_DEVREG_VERSION = 0xffff0021u;

// Host bit count 32, guest bit counts 32 and 64; no raw-mode and no ring-0 part.
constexpr uint32_t PDM_DEVREG_FLAGS_HOST_BITS_32 = 0x010;
constexpr uint32_t PDM_DEVREG_FLAGS_GUEST_BITS_32_64 = 0x300;
constexpr uint32_t PDM_DEVREG_CLASS_MISC = 0x80000000u;

// A constant per device, owned by the library for its whole life and read by the monitor.
struct PDMDEVREG {
    uint32_t u32Version;
    char szName[32];
    char szRCMod[32];
    char szR0Mod[32];
    const char* pszDescription;
    uint32_t fFlags;
    uint32_t fClass;
    uint32_t cMaxInstances;
    uint32_t cbInstance;
    PFNPDMDEVCONSTRUCT pfnConstruct;
    PFNPDMDEVDESTRUCT pfnDestruct;
    void* apfnUnused[12];  // further callbacks, all empty in this library
    uint32_t u32VersionEnd;
};
typedef const PDMDEVREG* PCPDMDEVREG;

struct PDMDEVREGCB;
typedef int(__cdecl* PFNPDMDEVREGISTER)(PDMDEVREGCB* pCallbacks, PCPDMDEVREG pReg);

struct PDMDEVREGCB {
    uint32_t u32Version;  // not read by the library
    PFNPDMDEVREGISTER pfnRegister;
};

typedef int(__cdecl* PFNVBOXDEVICESREGISTER)(PDMDEVREGCB* pCallbacks, uint32_t u32Version);

}  // extern "C"

static_assert(offsetof(PDMDEVREG, u32Version) == 0, "PDMDEVREG layout");
static_assert(offsetof(PDMDEVREG, szName) == 4, "PDMDEVREG layout");
static_assert(offsetof(PDMDEVREG, szRCMod) == 36, "PDMDEVREG layout");
static_assert(offsetof(PDMDEVREG, szR0Mod) == 68, "PDMDEVREG layout");
static_assert(offsetof(PDMDEVREG, pszDescription) == 100, "PDMDEVREG layout");
static_assert(offsetof(PDMDEVREG, fFlags) == 104, "PDMDEVREG layout");
static_assert(offsetof(PDMDEVREG, fClass) == 108, "PDMDEVREG layout");
static_assert(offsetof(PDMDEVREG, cMaxInstances) == 112, "PDMDEVREG layout");
static_assert(offsetof(PDMDEVREG, cbInstance) == 116, "PDMDEVREG layout");
static_assert(offsetof(PDMDEVREG, pfnConstruct) == 120, "PDMDEVREG layout");
static_assert(offsetof(PDMDEVREG, pfnDestruct) == 124, "PDMDEVREG layout");
static_assert(offsetof(PDMDEVREG, apfnUnused) == 128, "twelve empty slots follow pfnDestruct");
static_assert(offsetof(PDMDEVREG, u32VersionEnd) == 176, "PDMDEVREG layout");
static_assert(sizeof(PDMDEVREG) == 180, "PDMDEVREG is 180 bytes on 32-bit x86");
