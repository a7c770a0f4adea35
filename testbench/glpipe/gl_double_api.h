// The test double of the GL rendering library, as the tests drive it. The double is built as
// RU-Revizi-Devudu.dll and libPipeRaster.dll into one folder per variant below the build
// directory (gl/full, and gl/no-<entry point> for each variant that lacks one entry point). Beside
// the six entry points it exports the GlDouble* functions below, which a test finds in the loaded
// double with GetModuleHandle and GetProcAddress (GlDouble, below, does that).
//
// The double records every call of an entry point with its arguments, answers as the test chose,
// and calls the device's callbacks from threads of its own.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

namespace gl_double {

// The folder of the double with every entry point, below the build directory (CMakeLists.txt).
constexpr wchar_t kFull[] = L"gl\\full";

enum class Fn : uint32_t {
    kSocketCreate = 1,
    kRendererHandleConnection,
    kSocketDestroy,
    kSocketIpcDisconnect,
    kSocketIpcReadWrite,
    kServerUpdateStats,
};

using RaiseFn = void(__cdecl*)(uint32_t cid);
using ClosedFn = void(__cdecl*)(uint32_t cid);

// One call of an entry point; fields the entry point does not take stay 0.
struct Call {
    Fn fn;
    void* handle;         // the handle passed, or the one PgaSocketCreate returned
    void* buffer;         // PgaSocketCreate
    uint32_t cid;         // PgaSocketCreate; else the cid the handle was created for
    uint32_t value;       // PgaSocketIpcReadWrite
    uint32_t* valueWord;  // PgaSocketIpcReadWrite
    RaiseFn raise;        // PgaSocketCreate
    ClosedFn closed;      // PgaSocketCreate
};

// The driving exports, by name.
extern "C" {
typedef void(__cdecl* ResetFn)(void);          // "GlDoubleReset": forgets calls and choices
typedef uint32_t(__cdecl* CallCountFn)(void);  // "GlDoubleCallCount"
typedef int(__cdecl* GetCallFn)(uint32_t index, Call* call);  // "GlDoubleGetCall"
// "GlDoubleSetCreateNull": PgaSocketCreate answers null while set.
typedef void(__cdecl* SetCreateNullFn)(int refuse);
// "GlDoubleSetConnectionResult": what PgaRendererHandleConnection answers (0 at first).
typedef void(__cdecl* SetConnectionResultFn)(int32_t result);
// "GlDoubleSetTransferReply": while set, PgaSocketIpcReadWrite stores reply through the word.
typedef void(__cdecl* SetTransferReplyFn)(int enabled, uint32_t reply);
// "GlDoubleSetStatsStore": the next PgaServerUpdateStats stores value into the word, once.
typedef void(__cdecl* SetStatsStoreFn)(uint32_t* word, uint32_t value);
// "GlDoubleStartRaise" / "GlDoubleStartClose": a thread of the double's calls the raise or
// closed callback of the latest PgaSocketCreate with the cid; a ticket, 0 when it has none.
typedef uint32_t(__cdecl* StartFn)(uint32_t cid);
// "GlDoubleWait": 1 once the ticket's call has returned, 0 after timeoutMs.
typedef int(__cdecl* WaitFn)(uint32_t ticket, uint32_t timeoutMs);
// "GlDoubleRaiseCallback": the raise callback of the latest PgaSocketCreate, or null.
typedef RaiseFn(__cdecl* RaiseCallbackFn)(void);
// "GlDoubleName": the file name the double was built as.
typedef const char*(__cdecl* NameFn)(void);
}

// The loaded double of a name, driven through its exports.
class GlDouble {
  public:
    // The double loaded under the file name; loaded() is false when the process has not loaded
    // it.
    explicit GlDouble(const wchar_t* fileName = L"RU-Revizi-Devudu.dll");
    bool loaded() const { return module_ != nullptr; }
    HMODULE module() const { return module_; }

    void Reset() const { reset_(); }
    std::vector<Call> Calls() const;
    // The entry points called, in order.
    std::vector<Fn> CalledFns() const;
    void SetCreateNull(bool refuse) const { setCreateNull_(refuse ? 1 : 0); }
    void SetConnectionResult(int32_t result) const { setConnectionResult_(result); }
    void SetTransferReply(bool enabled, uint32_t reply) const {
        setTransferReply_(enabled ? 1 : 0, reply);
    }
    void SetStatsStore(uint32_t* word, uint32_t value) const { setStatsStore_(word, value); }
    uint32_t StartRaise(uint32_t cid) const { return startRaise_(cid); }
    uint32_t StartClose(uint32_t cid) const { return startClose_(cid); }
    bool Wait(uint32_t ticket, uint32_t timeoutMs) const { return wait_(ticket, timeoutMs) != 0; }
    RaiseFn RaiseCallback() const { return raiseCallback_(); }
    std::string Name() const { return name_(); }

  private:
    template <typename F>
    F Proc(const char* name) const;

    HMODULE module_;
    ResetFn reset_ = nullptr;
    CallCountFn callCount_ = nullptr;
    GetCallFn getCall_ = nullptr;
    SetCreateNullFn setCreateNull_ = nullptr;
    SetConnectionResultFn setConnectionResult_ = nullptr;
    SetTransferReplyFn setTransferReply_ = nullptr;
    SetStatsStoreFn setStatsStore_ = nullptr;
    StartFn startRaise_ = nullptr;
    StartFn startClose_ = nullptr;
    WaitFn wait_ = nullptr;
    RaiseCallbackFn raiseCallback_ = nullptr;
    NameFn name_ = nullptr;
};

}  // namespace gl_double
