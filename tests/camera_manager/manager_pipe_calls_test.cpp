// The arguments every pipe instance is created with. The system under the tests does not enforce
// FILE_FLAG_FIRST_PIPE_INSTANCE (a second instance of a held name is created with or without it),
// so no behaviour shows whether the first instance asks for it: the call itself is recorded. The
// manager is linked into this program, so this program's import of CreateNamedPipeW is the one it
// calls through; the slot is defined here, pointing at a recorder that goes on to the system's
// function, and every caller in the program reaches the system through it.
#include <mutex>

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

}  // namespace

extern "C" {
// This program's import address slot of CreateNamedPipeW.
extern void* const g_createNamedPipeSlot asm("__imp__CreateNamedPipeW@32");
void* const g_createNamedPipeSlot = reinterpret_cast<void*>(&RecordCreateNamedPipe);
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

}  // namespace
