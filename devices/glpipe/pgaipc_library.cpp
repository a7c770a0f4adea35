#include "devices/glpipe/pgaipc_library.h"

#include <windows.h>

#include "core/back_end_library.h"
#include "core/dev_log.h"
#include "host/status.h"

PgaEntryPoints g_pgaEntryPoints;

namespace {

volatile bool g_pgaBound;

struct LibraryName {
    const char* narrow;   // for "%s" in the load failure
    const wchar_t* wide;  // for loading and for "%S" in the missing-functions line
};

const LibraryName kLibraries[] = {
    {"RU-Revizi-Devudu.dll", L"RU-Revizi-Devudu.dll"},  // GlMode 1
    {"libPipeRaster.dll", L"libPipeRaster.dll"},        // GlMode 2
};

}  // namespace

bool PgaLibraryBound() {
    return __atomic_load_n(&g_pgaBound, __ATOMIC_ACQUIRE);
}

void PgaUseNoLibrary() {
    __atomic_store_n(&g_pgaBound, false, __ATOMIC_RELEASE);
}

int PgaBindLibrary(uint32_t glMode) {
    PgaUseNoLibrary();  // until all six of this library are bound
    const LibraryName& library = kLibraries[glMode == 2 ? 1 : 0];
    // Never from the current directory or PATH (core/back_end_library.h).
    HMODULE module = LoadBackEndLibrary(library.wide);
    if (module == nullptr) {
        DevLog("Failed to load %s. Error = %d\n", library.narrow, static_cast<int>(GetLastError()));
        return VERR_GENERAL_FAILURE;
    }
    // All six are looked up and stored, also after a missing one, so that the line shows each.
    PgaEntryPoints& e = g_pgaEntryPoints;
    e.socketCreate = BackEndEntryPoint<PgaSocketCreateFn>(module, "PgaSocketCreate");
    e.rendererHandleConnection =
        BackEndEntryPoint<PgaRendererHandleConnectionFn>(module, "PgaRendererHandleConnection");
    e.socketDestroy = BackEndEntryPoint<PgaSocketDestroyFn>(module, "PgaSocketDestroy");
    e.socketIpcDisconnect =
        BackEndEntryPoint<PgaSocketIpcDisconnectFn>(module, "PgaSocketIpcDisconnect");
    e.socketIpcReadWrite =
        BackEndEntryPoint<PgaSocketIpcReadWriteFn>(module, "PgaSocketIpcReadWrite");
    e.serverUpdateStats = BackEndEntryPoint<PgaServerUpdateStatsFn>(module, "PgaServerUpdateStats");
    const int error = static_cast<int>(GetLastError());
    if (e.socketCreate == nullptr || e.rendererHandleConnection == nullptr ||
        e.socketDestroy == nullptr || e.socketIpcDisconnect == nullptr ||
        e.socketIpcReadWrite == nullptr || e.serverUpdateStats == nullptr) {
        DevLog(
            "Failed to find required functions in %S. Error = %d\nPgaSocketCreate = "
            "%p\nPgaRendererHandleConnection = %p\nPgaSocketDestroy = "
            "%p\nPgaSocketIpcDisconnect = %p\nPgaSocketIpcReadWrite = "
            "%p\nPgaServerUpdateStats = %p\n",
            library.wide, error, reinterpret_cast<void*>(e.socketCreate),
            reinterpret_cast<void*>(e.rendererHandleConnection),
            reinterpret_cast<void*>(e.socketDestroy),
            reinterpret_cast<void*>(e.socketIpcDisconnect),
            reinterpret_cast<void*>(e.socketIpcReadWrite),
            reinterpret_cast<void*>(e.serverUpdateStats));
        return VERR_GENERAL_FAILURE;
    }
    __atomic_store_n(&g_pgaBound, true, __ATOMIC_RELEASE);
    return VINF_SUCCESS;
}
