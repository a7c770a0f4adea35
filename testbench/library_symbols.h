// The names of the library's functions, read from the symbol table its image file carries, so
// that the test equipment can say in which function a handle was opened or a block allocated.
// Read once when the library is loaded (Load), outside every lock of the equipment; the lookups
// allocate nothing and take no lock, so they may run anywhere (under the loader lock, inside the
// checking heap). An image without a symbol table names nothing.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace tb::symbols {

// Reads the loaded library's symbol table.
void Load(HMODULE library);

// The raw (mangled) name of the function whose code holds the address, or null.
const char* FunctionAt(const void* address);

// Whether the address lies in the function named: its plain name (C functions, exports) or the
// name of a C++ function as it stands in its mangled name (PgaInterruptAttach).
bool Within(const void* address, const char* function);

// "orvdevices.dll+0x1234 (SensorQueueGuestMessage(SensorState*)+0x46)", demangled; the offset
// from the image's start alone when no function is known.
std::string Describe(uintptr_t offset);

}  // namespace tb::symbols
