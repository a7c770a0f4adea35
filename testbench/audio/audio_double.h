// The audio back end's double (QV-Audio-Native.dll) as tests, the demo and the benchmark see it.
//
// It records every AudioQueueCommand call with the command area's address and a copy of the
// area's bytes at the call, and counts the AudioInitCmdHandler calls. AudioInitCmdHandler answers
// the number in the environment variable below, read at each call (0 when unset), so a test
// chooses the result before the device is constructed.
//
// The device loads the double itself; its test controls are reached through the loaded module.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace audio_double {

// The variant folders below the build directory (see CMakeLists.txt).
constexpr wchar_t kFull[] = L"audio\\full";
constexpr wchar_t kNoQueue[] = L"audio\\no-queue";
constexpr wchar_t kNoInit[] = L"audio\\no-init";

constexpr wchar_t kModuleName[] = L"QV-Audio-Native.dll";
constexpr wchar_t kInitResultVar[] = L"QV_AUDIO_DOUBLE_INIT_RESULT";
constexpr uint32_t kCommandAreaSize = 0x400;

// Test controls exported by the double.
using CountFn = uint32_t(__cdecl*)(void);
using QueueCallFn = int(__cdecl*)(uint32_t index, void** area, uint8_t* bytes);
using ClearFn = void(__cdecl*)(void);

struct QueueCall {
    void* area = nullptr;
    std::vector<uint8_t> bytes;  // the command area when the call was made
};

// The double as loaded in this process; every answer is empty while it is not loaded.
class Recorder {
  public:
    static HMODULE Module() { return GetModuleHandleW(kModuleName); }
    static bool Loaded() { return Module() != nullptr; }

    static uint32_t InitCalls() { return Count("AudioDoubleInitCalls"); }
    static uint32_t QueueCalls() { return Count("AudioDoubleQueueCalls"); }
    static std::vector<QueueCall> Calls() {
        std::vector<QueueCall> calls;
        const auto get = Proc<QueueCallFn>("AudioDoubleQueueCall");
        if (get == nullptr) {
            return calls;
        }
        for (uint32_t i = 0;; ++i) {
            QueueCall call;
            call.bytes.resize(kCommandAreaSize);
            if (!get(i, &call.area, call.bytes.data())) {
                return calls;
            }
            calls.push_back(call);
        }
    }
    static void Clear() {
        if (const auto clear = Proc<ClearFn>("AudioDoubleClear")) {
            clear();
        }
    }

  private:
    template <typename F>
    static F Proc(const char* name) {
        const HMODULE module = Module();
        return module == nullptr
                   ? nullptr
                   : reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(module, name)));
    }
    static uint32_t Count(const char* name) {
        const auto count = Proc<CountFn>(name);
        return count != nullptr ? count() : 0;
    }
};

// Sets the result AudioInitCmdHandler gives for as long as it lives, and restores "unset".
class ScopedInitResult {
  public:
    explicit ScopedInitResult(int result) {
        SetEnvironmentVariableW(kInitResultVar, std::to_wstring(result).c_str());
    }
    ~ScopedInitResult() { SetEnvironmentVariableW(kInitResultVar, nullptr); }
    ScopedInitResult(const ScopedInitResult&) = delete;
    ScopedInitResult& operator=(const ScopedInitResult&) = delete;
};

}  // namespace audio_double
