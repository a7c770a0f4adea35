// The access rule the library puts on every named object a front-end process opens: Local System
// and the machine's Users group, each granted one access mask. The descriptor is built in
// absolute form, turned into SDDL text and back, so that what the object receives is exactly
// what its text says, in the self-relative form the system allocates.
#pragma once

#include <windows.h>

// Receives the SDDL text between the two conversions (for a log line); valid during the call.
using SddlTextObserver = void (*)(const wchar_t* text);

// The shared-object security descriptor granting accessMask, with object- and container-inherit
// on both entries; null when it cannot be built. On the text-to-descriptor failure the system's
// error code is left in GetLastError for the caller. The caller frees the result with LocalFree.
PSECURITY_DESCRIPTOR BuildSharedObjectSecurityDescriptor(DWORD accessMask, SddlTextObserver onText);

// Security attributes for CreateFileMappingW / CreateNamedPipeW: the descriptor, handles not
// inheritable.
SECURITY_ATTRIBUTES SharedObjectSecurityAttributes(PSECURITY_DESCRIPTOR descriptor);
