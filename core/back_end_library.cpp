#include "core/back_end_library.h"

#include <cwchar>

namespace {

// The audio back end and the two GL rendering libraries, with room to spare.
constexpr int kMaxBackEnds = 4;

struct LoadedBackEnd {
    wchar_t fileName[MAX_PATH];
    HMODULE module;
};

// Each back end loaded so far with the one reference the library holds on it, in the order they
// were first loaded. Written under the lock; never emptied: a back end stays loaded.
SRWLOCK g_loading = SRWLOCK_INIT;
LoadedBackEnd g_loaded[kMaxBackEnds];
int g_loadedCount;

}  // namespace

HMODULE LoadBackEndLibrary(const wchar_t* fileName) {
    AcquireSRWLockExclusive(&g_loading);
    HMODULE module = nullptr;
    for (int i = 0; i < g_loadedCount && module == nullptr; ++i) {
        if (_wcsicmp(g_loaded[i].fileName, fileName) == 0) {
            module = g_loaded[i].module;
        }
    }
    if (module == nullptr) {
        module = LoadLibraryExW(fileName, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
        // Past the table (more back ends than the library has, or a name longer than a path),
        // a device still gets its library, at the cost of a reference for each load.
        if (module != nullptr && g_loadedCount < kMaxBackEnds && std::wcslen(fileName) < MAX_PATH) {
            LoadedBackEnd& loaded = g_loaded[g_loadedCount++];
            std::wcscpy(loaded.fileName, fileName);
            loaded.module = module;
        }
    }
    ReleaseSRWLockExclusive(&g_loading);
    return module;
}
