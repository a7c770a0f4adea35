#include "core/back_end_library.h"

HMODULE LoadBackEndLibrary(const wchar_t* fileName) {
    return LoadLibraryExW(fileName, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
}
