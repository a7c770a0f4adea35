// Which build of an outside library (a rendering or audio back-end double) the library finds.
// The doubles are built into folders of their own below the build directory, one folder per
// variant, so that none sits in the application directory; a test process adds the folder of
// the variant it wants to the DLL search directories before the device loads it. A process
// keeps the first library it loaded, so a test of another variant runs in a child process.
#pragma once

#include <string>

namespace tb {

// The folder of this process's executable, with a trailing backslash.
std::wstring ExecutableDirectory();

// Adds <executable directory>\<subfolder> to the DLL search directories of the process.
// False (with the reason on stderr) when it cannot.
bool UseDllDirectory(const std::wstring& subfolder);

}  // namespace tb
