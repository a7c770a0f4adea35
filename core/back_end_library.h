// Loading the outside libraries that serve a device (an audio or a GL rendering back end) and
// binding their entry points.
//
// A back end is looked up only in the application directory, System32 and the directories the
// process added itself (AddDllDirectory): never in the current directory or along PATH, so that
// no file of that name planted there becomes the monitor's code. Each device logs its own failure
// line; these helpers log nothing and leave the loader's error in GetLastError.
#pragma once

#include <windows.h>

// The loaded library, or null (the reason in GetLastError). A library once loaded stays loaded,
// with one reference of the library's however often a device asks for it: a later call with the
// same file name answers the same module and loads nothing. One that failed is tried again.
HMODULE LoadBackEndLibrary(const wchar_t* fileName);

// The entry point of that name as a function pointer of type Fn, or null when the library lacks
// it (GetLastError then says why).
template <typename Fn>
Fn BackEndEntryPoint(HMODULE library, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void*>(GetProcAddress(library, name)));
}
