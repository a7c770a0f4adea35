// The five library-level exports. Their caches are filled on the thread that loads the library
// (the configuration object calls OrvVMNameFromCmdArgV and OrvRegPath while it is built) and are
// only read afterwards, so they need no lock.
#include <windows.h>

#include <shellapi.h>

#include <cstring>
#include <cwchar>

#include "core/dev_log.h"
#include "core/exports.h"

namespace {

constexpr char kBuildTag[] = "_kzt";
constexpr char kDefaultTag[] = "_kzt";
constexpr size_t kTagChars = 5;  // a tag is compared and converted over at most five characters

wchar_t g_tag[50];
bool g_tagFilled;

wchar_t g_regPath[255] = L"Software\\Orvanta";
bool g_regPathTagged;

int g_argc;
wchar_t** g_argv;  // kept for the life of the process
bool g_argsValid;

HANDLE g_initEvent;

}  // namespace

extern "C" int32_t __cdecl OrvTarnDevicesInit(void) {
    // Each call makes a new event; the newest handle is kept. Nothing in the library waits on it.
    HANDLE event = CreateEventW(nullptr, FALSE, FALSE, nullptr);
    if (event == nullptr) {
        DevLog("Cannot create guid wait event, Err %d", static_cast<int>(GetLastError()));
        return -1;
    }
    // The event it replaces can reach nobody any more: nothing hands the handle out.
    const HANDLE replaced = __atomic_exchange_n(&g_initEvent, event, __ATOMIC_ACQ_REL);
    if (replaced != nullptr) {
        CloseHandle(replaced);
    }
    return 0;
}

extern "C" const wchar_t* __cdecl OrvTag(void) {
    if (!g_tagFilled) {
        if (std::strncmp(kBuildTag, kDefaultTag, kTagChars) != 0) {
            size_t i = 0;
            for (; i < kTagChars && kBuildTag[i] != '\0'; ++i) {
                g_tag[i] = static_cast<unsigned char>(kBuildTag[i]);
            }
            g_tag[i] = L'\0';
        }
        g_tagFilled = true;
    }
    return g_tag;
}

extern "C" const wchar_t* __cdecl OrvRegPath(void) {
    if (!g_regPathTagged) {
        const wchar_t* tag = OrvTag();
        if (tag[0] != L'\0') {
            const size_t capacity = sizeof(g_regPath) / sizeof(g_regPath[0]);
            const size_t used = std::wcslen(g_regPath);
            std::wcsncat(g_regPath, tag, capacity - 1 - used);
        }
        g_regPathTagged = true;
    }
    return g_regPath;
}

extern "C" const wchar_t* __cdecl OrvCmdArgV(int32_t n) {
    if (!g_argsValid) {
        int argc = 0;
        wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
        if (argv == nullptr) {
            return nullptr;  // the cache stays invalid: the next call tries again
        }
        g_argc = argc;
        g_argv = argv;
        g_argsValid = true;
    }
    if (n < 0 || n >= g_argc) {
        return nullptr;
    }
    return g_argv[n];
}

extern "C" const wchar_t* __cdecl OrvVMNameFromCmdArgV(int32_t n) {
    static const wchar_t kDefaultName[] = L"Android";
    const wchar_t* arg = OrvCmdArgV(n);
    if (arg != nullptr && std::wcsncmp(arg, kDefaultName, 7) == 0) {
        return arg;
    }
    return kDefaultName;
}
