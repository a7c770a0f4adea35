// Checks of the access rule the library puts on the named objects a front end opens.
#pragma once

#include <windows.h>

namespace tb {

// Expects the DACL of the shared-object security descriptor: two access-allowed entries, Local
// System (S-1-5-18) then BUILTIN\Users (S-1-5-32-545), each granting the mask with the object-
// and container-inherit flags.
void ExpectSharedObjectDacl(const ACL* dacl, DWORD mask);

}  // namespace tb
