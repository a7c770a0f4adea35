// Two system calls of the manager seen from inside: the arguments every pipe instance is created
// with, and the moment the worker makes a request port. The manager is linked into this program,
// so this program's imports are the ones it calls through; the two import slots are defined here,
// pointing at functions that go on to the system's, and every caller in the program reaches the
// system through them.
//
// The system under the tests does not enforce FILE_FLAG_FIRST_PIPE_INSTANCE (a second instance of
// a held name is created with or without it), so no behaviour shows whether the first instance
// asks for it: the call itself is recorded.
#include <atomic>
#include <mutex>

#include "testbench/failing_import.h"
#include "tests/camera_manager/manager_fixture.h"

namespace {

using namespace camera_manager_test;

struct PipeCall {
    std::wstring name;
    DWORD openMode, pipeMode, instances, outSize, inSize, timeoutMs;
    bool withSecurity;
};

std::mutex g_callsMutex;
std::vector<PipeCall> g_calls;

HANDLE WINAPI RecordCreateNamedPipe(LPCWSTR name, DWORD openMode, DWORD pipeMode, DWORD instances,
                                    DWORD outSize, DWORD inSize, DWORD timeoutMs,
                                    LPSECURITY_ATTRIBUTES attributes) {
    using Fn =
        HANDLE(WINAPI*)(LPCWSTR, DWORD, DWORD, DWORD, DWORD, DWORD, DWORD, LPSECURITY_ATTRIBUTES);
    static const Fn system = reinterpret_cast<Fn>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateNamedPipeW")));
    {
        std::lock_guard<std::mutex> hold(g_callsMutex);
        g_calls.push_back({name, openMode, pipeMode, instances, outSize, inSize, timeoutMs,
                           attributes != nullptr && attributes->lpSecurityDescriptor != nullptr});
    }
    return system(name, openMode, pipeMode, instances, outSize, inSize, timeoutMs, attributes);
}

std::vector<PipeCall> CallsFor(const std::wstring& name) {
    std::lock_guard<std::mutex> hold(g_callsMutex);
    std::vector<PipeCall> found;
    for (const PipeCall& call : g_calls) {
        if (call.name == name) {
            found.push_back(call);
        }
    }
    return found;
}

// A request port (bound to no file, the system's concurrency) made while armed is made only once
// the test lets the worker go on.
class HoldRequestPort {
  public:
    HoldRequestPort() {
        Point().Reset();
        armed_.store(true);
    }
    ~HoldRequestPort() { LetGo(); }
    bool WaitHeld(DWORD timeoutMs) { return Point().WaitReached(timeoutMs); }
    void LetGo() {
        armed_.store(false);
        Point().LetGo();
    }

    static HANDLE WINAPI Create(HANDLE file, HANDLE existing, ULONG_PTR key, DWORD threads) {
        using Fn = HANDLE(WINAPI*)(HANDLE, HANDLE, ULONG_PTR, DWORD);
        static const Fn system = reinterpret_cast<Fn>(reinterpret_cast<void*>(
            GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CreateIoCompletionPort")));
        if (file == INVALID_HANDLE_VALUE && existing == nullptr && threads == 0 &&
            armed_.exchange(false)) {
            Point().Hold(10000);
        }
        return system(file, existing, key, threads);
    }

  private:
    static tb::HoldPoint& Point() {
        static tb::HoldPoint* point = new tb::HoldPoint();
        return *point;
    }
    static std::atomic<bool> armed_;
};
std::atomic<bool> HoldRequestPort::armed_{false};

}  // namespace

extern "C" {
// This program's import address slots of CreateNamedPipeW and CreateIoCompletionPort.
extern void* const g_createNamedPipeSlot asm("__imp__CreateNamedPipeW@32");
void* const g_createNamedPipeSlot = reinterpret_cast<void*>(&RecordCreateNamedPipe);
extern void* const g_createIoCompletionPortSlot asm("__imp__CreateIoCompletionPort@16");
void* const g_createIoCompletionPortSlot = reinterpret_cast<void*>(&HoldRequestPort::Create);
}

namespace {

// The first instance alone asks to be the first of its name; every instance is a duplex,
// overlapped message pipe for local clients with room for 255 instances, no buffers and a
// default wait of 100 ms.
TEST_F(CameraManagerTest, PipeInstancesAreCreatedWithTheirModesAndLimits) {
    {
        std::lock_guard<std::mutex> hold(g_callsMutex);
        g_calls.clear();
    }
    Client client;
    StartWithClient(client);  // the first instance from Init, the next from the worker
    const std::vector<PipeCall> calls = CallsFor(PipeName());
    ASSERT_EQ(2u, calls.size());
    const DWORD kOpenModes[] = {0x40080003, 0x40000003};
    for (size_t i = 0; i < 2; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(kOpenModes[i], calls[i].openMode);
        EXPECT_EQ(0xEu, calls[i].pipeMode) << "message mode both ways, blocking, local only";
        EXPECT_EQ(255u, calls[i].instances);
        EXPECT_EQ(0u, calls[i].outSize);
        EXPECT_EQ(0u, calls[i].inSize);
        EXPECT_EQ(100u, calls[i].timeoutMs);
        EXPECT_TRUE(calls[i].withSecurity);
    }
}

// A front end becomes current together with its request port: a guest that starts streaming and
// asks for a frame at once never finds the one without the other (its request would be refused,
// or go to the port about to be replaced).
TEST_F(CameraManagerTest, AFrontEndBecomesCurrentOnlyTogetherWithItsRequestPort) {
    ASSERT_TRUE(manager->Init());
    HoldRequestPort hold;
    Client client;
    ASSERT_TRUE(tb::WaitUntil([&] { return client.Open(); }, kWaitMs));
    ASSERT_TRUE(hold.WaitHeld(kWaitMs)) << "the worker made no request port";
    EXPECT_EQ(nullptr, Probe::Current(*manager)) << "current before its request port exists";
    hold.LetGo();
    EXPECT_TRUE(tb::WaitUntil(
        [&] {
            return Probe::Current(*manager) != nullptr && Probe::RequestPort(*manager) != nullptr;
        },
        kWaitMs));
}

}  // namespace
