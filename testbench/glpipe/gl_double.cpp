// The GL rendering library's test double. Built once per variant: GL_DOUBLE_NAME is the file
// name it is built as, and GL_DOUBLE_OMIT_<entry point> leaves that entry point out.
//
// Every call of an entry point is recorded with its arguments. Handles are addresses of the
// double's own socket records. Raises and socket closes run on threads the double starts, as
// the real library calls back from its own threads.
#include <windows.h>

#include <cstdint>
#include <vector>

#include "testbench/glpipe/gl_double_api.h"

// extern "C" keeps the plain function name in the export table, without which GetProcAddress would
// not find the entry points by name.
#define GL_EXPORT extern "C" __declspec(dllexport)

using gl_double::Call;
using gl_double::ClosedFn;
using gl_double::Fn;
using gl_double::RaiseFn;

namespace {

// The address of a record is the handle given to the device, and Made reads the cid back through
// it.
struct Socket {
    uint32_t cid;
};

// Slots are handed out in turn and reused: the 4097th socket gets slot 0 again, with the same
// handle value as the first and a new cid.
constexpr uint32_t kSocketSlots = 4096;
[[maybe_unused]] Socket g_sockets[kSocketSlots];

// One callback call on a thread of the double's.
struct Job {
    // Chooses the callback RunJob calls: raiseFn when true, closedFn when false.
    bool raise;
    uint32_t cid;
    RaiseFn raiseFn;
    ClosedFn closedFn;
    HANDLE thread;
    HANDLE done;  // manual-reset, set once the callback returned
};

// Guards the globals below. It is not recursive, so an entry point has to release it before it
// calls Record.
SRWLOCK g_lock = SRWLOCK_INIT;
std::vector<Call> g_calls;
[[maybe_unused]] uint32_t g_nextSocket;
bool g_createNull;
int32_t g_connectionResult;
bool g_replyEnabled;
uint32_t g_reply;
// Where the next PgaServerUpdateStats stores g_statsValue; null when no store is pending.
uint32_t* g_statsWord;
uint32_t g_statsValue;
RaiseFn g_raise;  // kept by GlDoubleReset: the device's callbacks stay the same
ClosedFn g_closed;
// A ticket is the job's index plus one. Nothing is removed, so a ticket stays valid for the life
// of the process, also across GlDoubleReset.
std::vector<Job*> g_jobs;  // every job of the process; finished ones are kept, small

void Record(const Call& call) {
    AcquireSRWLockExclusive(&g_lock);
    g_calls.push_back(call);
    ReleaseSRWLockExclusive(&g_lock);
}

// Reads the cid through the handle, so a handle that is not null must be one PgaSocketCreate
// returned. A null handle leaves the cid 0.
Call Made(Fn fn, void* handle) {
    Call call{};
    call.fn = fn;
    call.handle = handle;
    if (handle != nullptr) {
        call.cid = static_cast<Socket*>(handle)->cid;
    }
    return call;
}

DWORD WINAPI RunJob(void* parameter) {
    Job* job = static_cast<Job*>(parameter);
    if (job->raise) {
        job->raiseFn(job->cid);
    } else {
        job->closedFn(job->cid);
    }
    SetEvent(job->done);
    return 0;
}

// Copies the current callbacks into the job under the lock, so a socket created later does not
// change which function this job calls. The first job gets ticket 1, and 0 is left to mean that no
// such callback is known yet.
uint32_t Start(bool raise, uint32_t cid) {
    AcquireSRWLockExclusive(&g_lock);
    Job* job = new Job{raise, cid, g_raise, g_closed, nullptr, nullptr};
    const bool known = raise ? job->raiseFn != nullptr : job->closedFn != nullptr;
    uint32_t ticket = 0;
    if (known) {
        job->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        g_jobs.push_back(job);
        ticket = static_cast<uint32_t>(g_jobs.size());
    }
    ReleaseSRWLockExclusive(&g_lock);
    if (!known) {
        delete job;
        return 0;
    }
    // The thread handle is stored before the ticket is returned, so GlDoubleWait finds it there.
    // If no thread could be created, done is never signalled and the wait times out.
    job->thread = CreateThread(nullptr, 0, RunJob, job, 0, nullptr);
    return ticket;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The entry points the device looks up.

#ifndef GL_DOUBLE_OMIT_PgaSocketCreate
GL_EXPORT void* __cdecl PgaSocketCreate(void* buffer, uint32_t cid, RaiseFn raise,
                                        ClosedFn closed) {
    AcquireSRWLockExclusive(&g_lock);
    Socket* socket = nullptr;
    if (!g_createNull) {
        socket = &g_sockets[g_nextSocket++ % kSocketSlots];
        socket->cid = cid;
    }
    // The callbacks are kept even when the call is set to answer null, so a raise can still be
    // started after a refused creation.
    g_raise = raise;
    g_closed = closed;
    ReleaseSRWLockExclusive(&g_lock);
    // Made runs after the slot has its cid. With a null socket it records cid 0, which the
    // assignment of the cid argument below replaces, so a refused call still shows what was asked
    // for.
    Call call = Made(Fn::kSocketCreate, socket);
    call.buffer = buffer;
    call.cid = cid;
    call.raise = raise;
    call.closed = closed;
    Record(call);
    return socket;
}
#endif

#ifndef GL_DOUBLE_OMIT_PgaRendererHandleConnection
GL_EXPORT int32_t __cdecl PgaRendererHandleConnection(void* handle) {
    Record(Made(Fn::kRendererHandleConnection, handle));
    AcquireSRWLockShared(&g_lock);
    const int32_t result = g_connectionResult;
    ReleaseSRWLockShared(&g_lock);
    return result;
}
#endif

#ifndef GL_DOUBLE_OMIT_PgaSocketDestroy
GL_EXPORT void __cdecl PgaSocketDestroy(void* handle) {
    // Only recorded: the slot keeps its cid, so a later call with the same handle is still logged
    // under that cid until the slot is reused.
    Record(Made(Fn::kSocketDestroy, handle));
}
#endif

#ifndef GL_DOUBLE_OMIT_PgaSocketIpcDisconnect
GL_EXPORT void __cdecl PgaSocketIpcDisconnect(void* handle) {
    Record(Made(Fn::kSocketIpcDisconnect, handle));
}
#endif

#ifndef GL_DOUBLE_OMIT_PgaSocketIpcReadWrite
GL_EXPORT void __cdecl PgaSocketIpcReadWrite(void* handle, uint32_t value, uint32_t* valueWord) {
    Call call = Made(Fn::kSocketIpcReadWrite, handle);
    call.value = value;
    call.valueWord = valueWord;
    Record(call);
    // The choice and its value are read together under the lock. Without a reply set, the caller's
    // word is left untouched.
    AcquireSRWLockShared(&g_lock);
    const bool reply = g_replyEnabled;
    const uint32_t replyValue = g_reply;
    ReleaseSRWLockShared(&g_lock);
    if (reply) {
        *valueWord = replyValue;
    }
}
#endif

#ifndef GL_DOUBLE_OMIT_PgaServerUpdateStats
GL_EXPORT void __cdecl PgaServerUpdateStats(void) {
    Record(Made(Fn::kServerUpdateStats, nullptr));
    // Exclusive because the pending store is taken out here: the word is cleared in the same step
    // as it is read, so of two concurrent calls only one stores the value.
    AcquireSRWLockExclusive(&g_lock);
    uint32_t* word = g_statsWord;
    const uint32_t value = g_statsValue;
    g_statsWord = nullptr;
    ReleaseSRWLockExclusive(&g_lock);
    if (word != nullptr) {
        *word = value;
    }
}
#endif

// ---------------------------------------------------------------------------------------------
// What the tests drive.

GL_EXPORT void __cdecl GlDoubleReset(void) {
    // Sockets, callbacks and jobs survive the reset. g_statsValue needs no clearing, since a null
    // g_statsWord already cancels the store.
    AcquireSRWLockExclusive(&g_lock);
    g_calls.clear();
    g_createNull = false;
    g_connectionResult = 0;
    g_replyEnabled = false;
    g_reply = 0;
    g_statsWord = nullptr;
    ReleaseSRWLockExclusive(&g_lock);
}

// The word is written during a later call, so it has to stay valid until the next
// PgaServerUpdateStats or a reset.
GL_EXPORT void __cdecl GlDoubleSetStatsStore(uint32_t* word, uint32_t value) {
    AcquireSRWLockExclusive(&g_lock);
    g_statsWord = word;
    g_statsValue = value;
    ReleaseSRWLockExclusive(&g_lock);
}

GL_EXPORT uint32_t __cdecl GlDoubleCallCount(void) {
    AcquireSRWLockShared(&g_lock);
    const uint32_t count = static_cast<uint32_t>(g_calls.size());
    ReleaseSRWLockShared(&g_lock);
    return count;
}

GL_EXPORT int __cdecl GlDoubleGetCall(uint32_t index, Call* call) {
    AcquireSRWLockShared(&g_lock);
    // An index at or past the end returns 0 and leaves *call as it was.
    const bool present = index < g_calls.size();
    if (present) {
        *call = g_calls[index];
    }
    ReleaseSRWLockShared(&g_lock);
    return present ? 1 : 0;
}

GL_EXPORT void __cdecl GlDoubleSetCreateNull(int refuse) {
    AcquireSRWLockExclusive(&g_lock);
    g_createNull = refuse != 0;
    ReleaseSRWLockExclusive(&g_lock);
}

GL_EXPORT void __cdecl GlDoubleSetConnectionResult(int32_t result) {
    AcquireSRWLockExclusive(&g_lock);
    g_connectionResult = result;
    ReleaseSRWLockExclusive(&g_lock);
}

GL_EXPORT void __cdecl GlDoubleSetTransferReply(int enabled, uint32_t reply) {
    AcquireSRWLockExclusive(&g_lock);
    g_replyEnabled = enabled != 0;
    g_reply = reply;
    ReleaseSRWLockExclusive(&g_lock);
}

GL_EXPORT uint32_t __cdecl GlDoubleStartRaise(uint32_t cid) {
    return Start(true, cid);
}

GL_EXPORT uint32_t __cdecl GlDoubleStartClose(uint32_t cid) {
    return Start(false, cid);
}

GL_EXPORT int __cdecl GlDoubleWait(uint32_t ticket, uint32_t timeoutMs) {
    AcquireSRWLockShared(&g_lock);
    // Ticket 0 and tickets never handed out give null and so return 0 at once, without waiting.
    Job* job = ticket != 0 && ticket <= g_jobs.size() ? g_jobs[ticket - 1] : nullptr;
    ReleaseSRWLockShared(&g_lock);
    if (job == nullptr) {
        return 0;
    }
    // done is manual-reset, so waiting again on a finished ticket succeeds again.
    if (WaitForSingleObject(job->done, timeoutMs) != WAIT_OBJECT_0) {
        return 0;
    }
    WaitForSingleObject(job->thread, INFINITE);  // the thread ends right after its callback
    return 1;
}

GL_EXPORT RaiseFn __cdecl GlDoubleRaiseCallback(void) {
    AcquireSRWLockShared(&g_lock);
    const RaiseFn raise = g_raise;
    ReleaseSRWLockShared(&g_lock);
    return raise;
}

GL_EXPORT const char* __cdecl GlDoubleName(void) {
    return GL_DOUBLE_NAME;
}
