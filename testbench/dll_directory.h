// Which build of an outside library (a rendering or audio back-end double) the library finds.
// The doubles are built into folders of their own below the build directory, one folder per
// variant, so that none sits in the application directory; a test process adds the folder of
// the variant it wants to the DLL search directories before the device loads it. A process
// keeps the first library it loaded, so a test of another variant runs in a child process.
#pragma once

#include <string>

#include "testbench/processes.h"  // ExecutableDirectory

namespace tb {

// Adds <executable directory>\<subfolder> to the DLL search directories of the process.
// False (with the reason on stderr) when it cannot.
bool UseDllDirectory(const std::wstring& subfolder);

// A back-end double planted where only an unsafe search would find it: the file of that name in
// <executable directory>\<subfolder> is copied into a temporary folder of this process's, which
// becomes the current directory and the whole of PATH. For a test in a child process of its own;
// the destructor restores the current directory and PATH and removes the copy.
class PlantedDll {
  public:
    PlantedDll(const std::wstring& subfolder, const std::wstring& fileName);
    ~PlantedDll();
    PlantedDll(const PlantedDll&) = delete;
    PlantedDll& operator=(const PlantedDll&) = delete;

    // False (with the reason on stderr) when a step failed.
    bool planted() const { return planted_; }

  private:
    std::wstring folder_;
    std::wstring file_;
    std::wstring previousDirectory_;
    std::wstring previousPath_;
    bool planted_ = false;
};

}  // namespace tb
