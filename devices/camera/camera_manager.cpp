// The camera manager's resources: the section, the pipe instances and their connections, the
// completion port and the worker thread, from start-up to shutdown and unload. What the worker
// does with them is in camera_worker.cpp.
#include "devices/camera/camera_manager.h"

#include <process.h>

#include <string>

#include "core/guest_word.h"
#include "core/shared_object_security.h"
#include "devices/camera/exclusive_lock.h"

namespace {

constexpr DWORD kSectionAccess = 0x1F001F;  // STANDARD_RIGHTS_ALL and the five section rights
constexpr DWORD kPipeAccess = 0xC01F0000;   // GENERIC_READ, GENERIC_WRITE, STANDARD_RIGHTS_ALL

// Message mode both ways, blocking, and no clients from other machines: the front end is a
// local process, and the access list alone would let a remote member of Users feed the guest.
constexpr DWORD kPipeMode =
    PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;  // 0xE
constexpr DWORD kPipeInstances = PIPE_UNLIMITED_INSTANCES;                               // 255
constexpr DWORD kPipeTimeoutMs = 100;

// How long Shutdown waits for the worker's thread. The stop reaches the worker at its next
// step, so only a host that holds the thread back makes it wait that long.
constexpr DWORD kShutdownWaitMs = 1000;
// How long the next life's Init waits for a worker of the life before, held back past its
// Shutdown, to finish releasing that life.
constexpr DWORD kEarlierLifeWaitMs = 1000;

// Closes a handle the manager holds, once: the field is null afterwards.
void CloseAndForget(HANDLE& handle) {
    if (handle != nullptr) {
        CloseHandle(handle);
        handle = nullptr;
    }
}

std::wstring WithProcessId(const wchar_t* prefix) {
    return prefix + std::to_wstring(GetCurrentProcessId());
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Connection

CameraManager::Connection::Connection() {
    overlapped.hEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    readBuffer.reset(new uint8_t[kCameraReadBufferSize]);
    readBufferSize = kCameraReadBufferSize;
}

CameraManager::Connection::~Connection() {
    Close();
}

void CameraManager::Connection::Close() {
    if (pipe != nullptr) {
        // The connect or read pending on `overlapped` would complete into this record later,
        // after it may have been freed: closing the handle does not end it at once, and not at
        // all while another handle to the instance stays open. So it is cancelled and waited
        // for. A read that failed at once has nothing pending; the cancel then fails, and there
        // is nothing to wait for (its event would never be set).
        if (CancelIoEx(pipe, &overlapped)) {
            DWORD transferred = 0;
            GetOverlappedResult(pipe, &overlapped, &transferred, TRUE);
        }
        DisconnectNamedPipe(pipe);
        CloseHandle(pipe);
        pipe = nullptr;
    }
    CloseAndForget(overlapped.hEvent);
}

bool CameraManager::Connection::Write(const void* bytes, uint32_t length, HANDLE stop) {
    HANDLE done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (done == nullptr) {
        return false;
    }
    // The event's low bit keeps this write's completion off the pipe port, where the worker
    // would take it for the pending read's.
    OVERLAPPED write = {};
    write.hEvent = reinterpret_cast<HANDLE>(reinterpret_cast<ULONG_PTR>(done) | 1);
    DWORD written = 0;
    bool ok = WriteFile(pipe, bytes, length, nullptr, &write) != FALSE;
    if (!ok && GetLastError() == ERROR_IO_PENDING) {
        // A message pipe without buffers holds a write until the front end reads it; a front end
        // that never reads must not hold the guest's register write for ever, nor the manager's
        // shutdown, which waits for the write before it closes the connection.
        const HANDLE waits[] = {done, stop};
        if (WaitForMultipleObjects(stop != nullptr ? 2 : 1, waits, FALSE, kWriteTimeoutMs) !=
            WAIT_OBJECT_0) {
            CancelIoEx(pipe, &write);
        }
        // Waits for the cancellation too, so that the record on this stack and its event are
        // free again: the system writes both when the cancelled write completes.
        ok = GetOverlappedResult(pipe, &write, &written, TRUE) != FALSE;
    }
    CloseHandle(done);
    return ok;
}

// ---------------------------------------------------------------------------------------------
// Manager

CameraManager::CameraManager() = default;

CameraManager::~CameraManager() {
    // At unload the worker holds the module, so it has ended unless it is this very thread,
    // dropping its reference. Without a Shutdown a life may still be recorded: what is left of
    // it goes, unless a worker may still be using it, which is left to process exit.
    const bool workerRunning =
        handoff.load() == kShutdownGaveUp ||
        (workerThread != nullptr && WaitForSingleObject(workerThread, 0) != WAIT_OBJECT_0);
    if (workerRunning) {
        auto* kept = new std::map<Connection*, std::shared_ptr<Connection>>();
        kept->swap(connections);
        return;
    }
    // No lock: no other thread of the library runs any more, and at process exit one may have
    // been ended holding it.
    ReleaseLife(false);
    CloseAndForget(workerThread);
}

PSECURITY_DESCRIPTOR CameraManager::GetSharedMemorySecurityDescriptor() {
    return BuildSharedObjectSecurityDescriptor(kSectionAccess, nullptr);
}

PSECURITY_DESCRIPTOR CameraManager::GetPipeSecurityDescriptor() {
    return BuildSharedObjectSecurityDescriptor(kPipeAccess, nullptr);
}

bool CameraManager::Init() {
    // A worker held back past the last Shutdown may still be releasing that life, on the
    // same fields and pipe name.
    for (DWORD waited = 0; handoff.load() == kShutdownGaveUp; waited += 10) {
        if (waited >= kEarlierLifeWaitMs) {
            return false;
        }
        Sleep(10);
    }
    if (pipePort != nullptr || frameView != nullptr || workerThread != nullptr) {
        return false;  // a life that was never shut down
    }
    handoff.store(kLifeRunning);
    connectionsReleased = false;
    workerEnded.store(false);
    stopping.store(false);
    queuedRequests.store(0);

    const std::wstring name = WithProcessId(L"Local\\orvdevices-camera-memory-");
    PSECURITY_DESCRIPTOR descriptor = GetSharedMemorySecurityDescriptor();
    if (descriptor == nullptr) {
        return false;
    }
    SECURITY_ATTRIBUTES attributes = SharedObjectSecurityAttributes(descriptor);
    // A section of that name that already exists is opened and used as it is.
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                        kCameraSectionSize, name.c_str());
    LocalFree(descriptor);
    if (section == nullptr) {
        return false;
    }
    void* view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, kCameraSectionSize);
    if (view == nullptr) {
        CloseHandle(section);
        return false;
    }
    frameSection = section;
    frameView = static_cast<uint8_t*>(view);

    pipePort = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 1);
    if (pipePort == nullptr) {
        return false;
    }
    stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (stopEvent == nullptr) {
        return false;
    }
    if (!CreatePipeInstance(true)) {
        return false;
    }
    // The worker's own hold on the code it runs, so that unloading the library cannot unmap it
    // while the host keeps the thread from ending.
    HMODULE module = nullptr;
    if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS,
                            reinterpret_cast<LPCWSTR>(&CameraManager::ThreadProc), &module)) {
        return false;
    }
    workerModule = module;
    // The view and the ports are set before the thread starts, which makes them visible to it.
    const uintptr_t thread = _beginthreadex(nullptr, 0, ThreadProc, this, 0, nullptr);
    if (thread == 0) {
        workerModule = nullptr;
        FreeLibrary(module);
        return false;  // the first instance stays, listening, with nobody to serve it
    }
    workerThread = reinterpret_cast<HANDLE>(thread);
    return true;
}

bool CameraManager::CreatePipeInstance(bool first) {
    const std::shared_ptr<Connection> connection = NewPipeInstance(first);
    return connection != nullptr && Listen(connection);
    // On false the new connection goes with the last reference: pipe and event closed.
}

std::shared_ptr<CameraManager::Connection> CameraManager::NewPipeInstance(bool first) {
    auto connection = std::make_shared<Connection>();
    if (connection->overlapped.hEvent == nullptr) {
        return nullptr;
    }
    const std::wstring name = WithProcessId(L"\\\\.\\pipe\\orvdevices-camera-");
    const DWORD openMode = PIPE_ACCESS_DUPLEX | FILE_FLAG_OVERLAPPED |
                           (first ? FILE_FLAG_FIRST_PIPE_INSTANCE : 0);  // 0x40080003, 0x40000003
    PSECURITY_DESCRIPTOR descriptor = GetPipeSecurityDescriptor();
    if (descriptor == nullptr) {
        return nullptr;
    }
    SECURITY_ATTRIBUTES attributes = SharedObjectSecurityAttributes(descriptor);
    HANDLE pipe = CreateNamedPipeW(name.c_str(), openMode, kPipeMode, kPipeInstances, 0, 0,
                                   kPipeTimeoutMs, &attributes);
    LocalFree(descriptor);
    if (pipe == INVALID_HANDLE_VALUE) {
        return nullptr;
    }
    connection->pipe = pipe;
    // The completion key is the connection's address, under which connections holds it.
    if (CreateIoCompletionPort(pipe, pipePort, reinterpret_cast<ULONG_PTR>(connection.get()), 0) ==
        nullptr) {
        return nullptr;
    }
    return connection;
}

bool CameraManager::Listen(const std::shared_ptr<Connection>& connection) {
    connection->state = Connection::kConnectPending;
    if (!ConnectNamedPipe(connection->pipe, &connection->overlapped)) {
        const DWORD error = GetLastError();
        if (error == ERROR_PIPE_CONNECTED || error == ERROR_NO_DATA) {
            // A front end came (and perhaps went) before the call. The system queues no
            // completion for that, so the connect is handed to the worker as completed now.
            if (!PostQueuedCompletionStatus(pipePort, 0,
                                            reinterpret_cast<ULONG_PTR>(connection.get()),
                                            &connection->overlapped)) {
                return false;
            }
        } else if (error != ERROR_IO_PENDING) {
            return false;
        }
    }
    connections.emplace(connection.get(), connection);
    return true;
}

bool CameraManager::StartRead(Connection& connection) {
    connection.state = Connection::kReadPending;
    if (ReadFile(connection.pipe, connection.readBuffer.get(), connection.readBufferSize, nullptr,
                 &connection.overlapped)) {
        return true;
    }
    const DWORD error = GetLastError();
    if (error == ERROR_IO_PENDING) {
        return true;
    }
    if (error == ERROR_BROKEN_PIPE) {
        // The front end has gone already. The caller's reference keeps the closed connection
        // alive for the rest of its handling; it must not become current.
        CloseConnection(&connection);
        ClearFrameReady();
        return true;
    }
    SetLastError(error);
    return false;
}

void CameraManager::Stop() {
    {
        // Once it is set no delivery is under way, and none starts.
        ExclusiveLock hold(deliveryLock);
        stopping.store(true);
    }
    if (stopEvent != nullptr) {
        SetEvent(stopEvent);  // a front-end write under way
    }
    {
        // A request wait under way: key 0 ends the wait's iteration. The port cannot be closed
        // meanwhile, and a wait that begins later finds the packet there.
        ExclusiveLock hold(lock);
        if (requestPort != nullptr) {
            PostQueuedCompletionStatus(requestPort, 0, 0, nullptr);
        }
    }
    // A worker waiting for the next completion; one busy with completions sees the stop before
    // it handles the next, and never reaches this packet.
    PostQueuedCompletionStatus(pipePort, 0, 0, nullptr);
}

void CameraManager::Shutdown() {
    if (pipePort == nullptr && frameView == nullptr) {
        return;  // nothing was started
    }
    Stop();
    CloseAndForget(frameSection);
    bool releaseHere = true;
    if (workerThread != nullptr) {
        // The thread itself, not the flag its loop sets on the way out: the thread still runs
        // after that, and the system cancels the I/O it issued only once it has ended.
        if (WaitForSingleObject(workerThread, kShutdownWaitMs) != WAIT_OBJECT_0) {
            // Held back by the host. Whichever of the two lets go of the life second releases
            // it: here, if the worker has already left its loop; else the worker, on its way
            // out, and nothing of this object but that is touched here from now on.
            uint32_t running = kLifeRunning;
            releaseHere = !handoff.compare_exchange_strong(running, kShutdownGaveUp);
        }
        CloseHandle(workerThread);
        workerThread = nullptr;
    }
    if (releaseHere) {
        // The worker has left: after the stop it released the connections itself.
        if (!connectionsReleased) {
            ReleaseConnections();
        }
        ReleaseRest();
    }
}

void CameraManager::ReleaseLife(bool takeLock) {
    ReleaseConnections(takeLock);
    ReleaseRest();
}

void CameraManager::ReleaseConnections(bool takeLock) {
    if (takeLock) {
        AcquireSRWLockExclusive(&lock);  // after a front-end write under way
    }
    current = nullptr;
    HANDLE port = requestPort;
    requestPort = nullptr;
    if (takeLock) {
        ReleaseSRWLockExclusive(&lock);
    }
    DrainAndClose(port);
    // Each connection cancels and waits for the connect or read pending on its record.
    for (auto& entry : connections) {
        entry.second->Close();
    }
    connections.clear();
}

void CameraManager::ReleaseRest() {
    CloseAndForget(pipePort);
    CloseAndForget(frameSection);
    if (frameView != nullptr) {
        UnmapViewOfFile(frameView);
        frameView = nullptr;
    }
    CloseAndForget(stopEvent);
}

void CameraManager::ClearFrameReady() {
    if (frameView != nullptr) {
        StoreWord(*reinterpret_cast<uint32_t*>(frameView + kCameraSectionFrameReady), 0);
    }
}
