// The GL rendering library that serves the GL pipe device: which file each "GlMode" selects, the
// six entry points the device calls, and their binding at construction. The library is loaded
// once and stays loaded for the life of the process; the bound entry points are never cleared.
#pragma once

#include <cstdint>

// The callbacks the device hands the library with every connection.
using PgaRaiseInterruptFn = void(__cdecl*)(uint32_t cid);
using PgaSocketClosedFn = void(__cdecl*)(uint32_t cid);

// The library's entry points, looked up by these names.
using PgaSocketCreateFn = void*(__cdecl*)(void* buffer, uint32_t cid, PgaRaiseInterruptFn raise,
                                          PgaSocketClosedFn closed);
using PgaRendererHandleConnectionFn = int32_t(__cdecl*)(void* handle);
using PgaSocketDestroyFn = void(__cdecl*)(void* handle);
using PgaSocketIpcDisconnectFn = void(__cdecl*)(void* handle);
using PgaSocketIpcReadWriteFn = void(__cdecl*)(void* handle, uint32_t value, uint32_t* valueWord);
using PgaServerUpdateStatsFn = void(__cdecl*)(void);

struct PgaEntryPoints {
    PgaSocketCreateFn socketCreate;
    PgaRendererHandleConnectionFn rendererHandleConnection;
    PgaSocketDestroyFn socketDestroy;
    PgaSocketIpcDisconnectFn socketIpcDisconnect;
    PgaSocketIpcReadWriteFn socketIpcReadWrite;
    PgaServerUpdateStatsFn serverUpdateStats;
};

// The six bound entry points: null until a construction binds them.
extern PgaEntryPoints g_pgaEntryPoints;

// True while the device has a library with all six bound: the doorbell calls none otherwise.
bool PgaLibraryBound();

// The device goes on without a library (GlMode 0): the doorbell calls no entry point, even one
// that an earlier device of this process bound.
void PgaUseNoLibrary();

// Loads the library of a GlMode of 1 or 2 and binds its six entry points. Logs and answers -1
// when the library cannot be loaded or lacks an entry point, else 0.
int PgaBindLibrary(uint32_t glMode);
