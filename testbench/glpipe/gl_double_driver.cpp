/*
 * Binds the exports of a double that the process has already loaded and reads its call log through
 * them. When the module is not loaded the pointers stay null, so loaded() has to be true before
 * any driving method is called.
 */
#include <cstdio>
#include <cstdlib>

#include "testbench/glpipe/gl_double_api.h"

namespace gl_double {

// GetModuleHandleW takes no reference, so the module must stay loaded for as long as this object
// is used.
GlDouble::GlDouble(const wchar_t* fileName) : module_(GetModuleHandleW(fileName)) {
    if (module_ == nullptr) {
        return;
    }
    reset_ = Proc<ResetFn>("GlDoubleReset");
    callCount_ = Proc<CallCountFn>("GlDoubleCallCount");
    getCall_ = Proc<GetCallFn>("GlDoubleGetCall");
    setCreateNull_ = Proc<SetCreateNullFn>("GlDoubleSetCreateNull");
    setConnectionResult_ = Proc<SetConnectionResultFn>("GlDoubleSetConnectionResult");
    setTransferReply_ = Proc<SetTransferReplyFn>("GlDoubleSetTransferReply");
    setStatsStore_ = Proc<SetStatsStoreFn>("GlDoubleSetStatsStore");
    startRaise_ = Proc<StartFn>("GlDoubleStartRaise");
    startClose_ = Proc<StartFn>("GlDoubleStartClose");
    wait_ = Proc<WaitFn>("GlDoubleWait");
    raiseCallback_ = Proc<RaiseCallbackFn>("GlDoubleRaiseCallback");
    name_ = Proc<NameFn>("GlDoubleName");
}

template <typename F>
F GlDouble::Proc(const char* name) const {
    FARPROC proc = GetProcAddress(module_, name);
    // A missing export ends the test process with code 98, so no pointer is left null once the
    // module was found.
    if (proc == nullptr) {
        std::fprintf(stderr, "test monitor: the GL double does not export %s\n", name);
        std::exit(98);
    }
    return reinterpret_cast<F>(reinterpret_cast<void*>(proc));
}

std::vector<Call> GlDouble::Calls() const {
    // The count is read once; calls recorded after that are not in the result.
    std::vector<Call> calls(callCount_());
    for (uint32_t i = 0; i < calls.size(); ++i) {
        getCall_(i, &calls[i]);
    }
    return calls;
}

std::vector<Fn> GlDouble::CalledFns() const {
    std::vector<Fn> fns;
    for (const Call& call : Calls()) {
        fns.push_back(call.fn);
    }
    return fns;
}

}  // namespace gl_double
