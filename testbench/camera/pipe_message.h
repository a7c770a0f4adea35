// Writing one message on an overlapped pipe handle and waiting for it to go out, as the test
// front ends do: on a pipe without buffers the write waits until the other end reads it, so the
// wait has a time limit, after which the write is cancelled.
#pragma once

#include <windows.h>

namespace camera_test {

inline bool SendPipeMessage(HANDLE pipe, const void* bytes, DWORD length, DWORD timeoutMs) {
    OVERLAPPED write = {};
    write.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (write.hEvent == nullptr) {
        return false;
    }
    DWORD written = 0;
    bool ok = WriteFile(pipe, bytes, length, nullptr, &write) != FALSE;
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        if (WaitForSingleObject(write.hEvent, timeoutMs) != WAIT_OBJECT_0) {
            CancelIoEx(pipe, &write);
        }
        ok = GetOverlappedResult(pipe, &write, &written, TRUE) != FALSE;
    }
    CloseHandle(write.hEvent);
    return ok;
}

}  // namespace camera_test
