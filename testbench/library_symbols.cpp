#include "testbench/library_symbols.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tb::symbols {

namespace {

struct Symbol {
    uint32_t rva;
    const char* name;  // inside the image file's copy, without the C decoration's underscore
};

// Kept for the life of the process on the process's own heap, not the checking heap: a lookup
// may run inside it.
const char* gFile = nullptr;
Symbol* gSymbols = nullptr;
size_t gCount = 0;
uintptr_t gBase = 0;

const char* ReadWholeFile(const wchar_t* path, size_t* size) {
    const HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    LARGE_INTEGER length = {};
    char* data = nullptr;
    DWORD read = 0;
    if (GetFileSizeEx(file, &length) && length.QuadPart > 0 && length.QuadPart < (256 << 20)) {
        data = static_cast<char*>(
            HeapAlloc(GetProcessHeap(), 0, static_cast<size_t>(length.QuadPart) + 1));
    }
    if (data != nullptr &&
        (!ReadFile(file, data, static_cast<DWORD>(length.QuadPart), &read, nullptr) ||
         read != length.QuadPart)) {
        HeapFree(GetProcessHeap(), 0, data);
        data = nullptr;
    }
    CloseHandle(file);
    *size = read;
    return data;
}

const Symbol* SymbolAt(const void* address) {
    const uintptr_t at = reinterpret_cast<uintptr_t>(address);
    if (gCount == 0 || at < gBase) {
        return nullptr;
    }
    const uint32_t rva = static_cast<uint32_t>(at - gBase);
    const Symbol* begin = gSymbols;
    const Symbol* end = gSymbols + gCount;
    const Symbol* after = std::upper_bound(
        begin, end, rva, [](uint32_t value, const Symbol& s) { return value < s.rva; });
    return after == gSymbols ? nullptr : after - 1;
}

}  // namespace

void Load(HMODULE library) {
    wchar_t path[MAX_PATH];
    if (GetModuleFileNameW(library, path, MAX_PATH) == 0) {
        return;
    }
    size_t size = 0;
    const char* file = ReadWholeFile(path, &size);
    if (file == nullptr || size < sizeof(IMAGE_DOS_HEADER)) {
        return;
    }
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(file);
    if (dos->e_lfanew <= 0 ||
        static_cast<size_t>(dos->e_lfanew) + sizeof(IMAGE_NT_HEADERS) > size) {
        return;
    }
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(file + dos->e_lfanew);
    const IMAGE_FILE_HEADER& header = nt->FileHeader;
    const size_t table = header.PointerToSymbolTable;
    const size_t count = header.NumberOfSymbols;
    if (table == 0 || table + count * IMAGE_SIZEOF_SYMBOL + 4 > size) {
        return;
    }
    const auto* sections = IMAGE_FIRST_SECTION(nt);
    const char* strings = file + table + count * IMAGE_SIZEOF_SYMBOL;
    auto* symbols = static_cast<Symbol*>(HeapAlloc(GetProcessHeap(), 0, sizeof(Symbol) * count));
    if (symbols == nullptr) {
        return;
    }
    size_t kept = 0;
    for (size_t i = 0; i < count; ++i) {
        const auto* s =
            reinterpret_cast<const IMAGE_SYMBOL*>(file + table + i * IMAGE_SIZEOF_SYMBOL);
        const int section = s->SectionNumber;
        if (ISFCN(s->Type) && section >= 1 && section <= header.NumberOfSections &&
            (sections[section - 1].Characteristics & IMAGE_SCN_CNT_CODE) != 0 &&
            s->N.Name.Short == 0 && s->N.Name.Long < size - (strings - file)) {
            const char* name = strings + s->N.Name.Long;
            symbols[kept++] = Symbol{sections[section - 1].VirtualAddress + s->Value,
                                     name[0] == '_' ? name + 1 : name};
        }
        i += s->NumberOfAuxSymbols;
    }
    std::sort(symbols, symbols + kept,
              [](const Symbol& a, const Symbol& b) { return a.rva < b.rva; });
    gFile = file;
    gSymbols = symbols;
    gCount = kept;
    gBase = reinterpret_cast<uintptr_t>(library);
}

const char* FunctionAt(const void* address) {
    const Symbol* s = SymbolAt(address);
    return s != nullptr ? s->name : nullptr;
}

bool Within(const void* address, const char* function) {
    const char* name = FunctionAt(address);
    if (name == nullptr) {
        return false;
    }
    if (std::strcmp(name, function) == 0) {
        return true;
    }
    // A C++ name: _Z<length><name>..., of a free function.
    char mangled[128];
    std::snprintf(mangled, sizeof(mangled), "_Z%zu%s", std::strlen(function), function);
    return std::strncmp(name, mangled, std::strlen(mangled)) == 0;
}

std::string Describe(uintptr_t offset) {
    char text[96];
    std::snprintf(text, sizeof(text), "orvdevices.dll+0x%x", static_cast<unsigned>(offset));
    std::string described = text;
    const Symbol* s = SymbolAt(reinterpret_cast<const void*>(gBase + offset));
    if (s == nullptr) {
        return described;
    }
    int status = 0;
    char* plain = abi::__cxa_demangle(s->name, nullptr, nullptr, &status);
    std::snprintf(text, sizeof(text), "+0x%x", static_cast<unsigned>(offset - s->rva));
    described +=
        std::string(" (") + (status == 0 && plain != nullptr ? plain : s->name) + text + ")";
    std::free(plain);
    return described;
}

}  // namespace tb::symbols
