// The library-level exports, for the host and for the library itself.
#pragma once

#include <cstdint>

extern "C" {

// Creates the host's init event. 0 on success, -1 when the event cannot be created.
int32_t __cdecl OrvTarnDevicesInit(void);
// The build tag as a wide string; empty when the build carries the default tag.
const wchar_t* __cdecl OrvTag(void);
// The product's registry root below HKEY_LOCAL_MACHINE, the build tag appended.
const wchar_t* __cdecl OrvRegPath(void);
// Argument n of the process's command line (0 is the program), or null.
const wchar_t* __cdecl OrvCmdArgV(int32_t n);
// Argument n when it begins with "Android", else "Android". Never null.
const wchar_t* __cdecl OrvVMNameFromCmdArgV(int32_t n);

}  // extern "C"
