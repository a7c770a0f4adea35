// The camera manager at work: the worker that accepts front ends and reads their messages, frame
// delivery from the section into the guest's slots, and the calls the camera device makes from
// the monitor's threads (start, stop, frame requests).
#include <cstring>

#include "core/guest_word.h"
#include "devices/camera/camera_manager.h"
#include "devices/camera/exclusive_lock.h"

namespace {

constexpr DWORD kRequestWaitMs = 500;  // how long an announced frame waits for a guest request

uint32_t Smallest(uint32_t a, uint32_t b, uint32_t c) {
    const uint32_t ab = a < b ? a : b;
    return ab < c ? ab : c;
}

}  // namespace

unsigned __stdcall CameraManager::ThreadProc(void* argument) {
    CameraManager& manager = *static_cast<CameraManager*>(argument);
    const HMODULE module = manager.workerModule;  // the next life's Init may replace the field
    manager.ThreadLoop();
    manager.workerEnded.store(true);
    // After a stop the connections, and with them the I/O this thread issued, go here.
    manager.connectionsReleased = manager.Stopping();
    if (manager.connectionsReleased) {
        manager.ReleaseConnections();
    }
    uint32_t running = kLifeRunning;
    if (!manager.handoff.compare_exchange_strong(running, kWorkerGone)) {
        // Shutdown has returned without us: the rest of the life is ours to release.
        manager.ReleaseLife();
        manager.handoff.store(kReleasedByWorker);
    }
    // Nothing of the manager from here on. The reference dropped here may be the library's
    // last; the system's call unloads it and ends the thread without returning into it.
    FreeLibraryAndExitThread(module, 0);
    return 0;
}

void CameraManager::ThreadLoop() {
    for (;;) {
        DWORD bytes = 0;
        ULONG_PTR key = 0;
        OVERLAPPED* overlappedDone = nullptr;
        DWORD error = 0;
        const bool dequeued =
            GetQueuedCompletionStatus(pipePort, &bytes, &key, &overlappedDone, INFINITE) != FALSE;
        // The stop comes before whatever is queued: each completion may cost a request wait.
        if (Stopping()) {
            break;
        }
        if (!dequeued) {
            if (overlappedDone == nullptr) {
                break;  // the port itself failed
            }
            error = GetLastError();  // the pipe operation behind the packet failed
        }
        if (bytes == 0 && key == 0 && overlappedDone == nullptr) {
            break;  // the exit packet
        }
        const auto entry = connections.find(reinterpret_cast<Connection*>(key));
        if (entry == connections.end()) {
            break;
        }
        // Keeps the connection alive through its own handling, even once it leaves the map.
        const std::shared_ptr<Connection> connection = entry->second;
        bool keepServing = false;
        switch (connection->state) {
            case Connection::kConnectPending:
                keepServing = OnConnectDone(*connection, error);
                break;
            case Connection::kReadPending:
                keepServing = OnReadDone(*connection, error, bytes);
                break;
            default:
                break;
        }
        if (!keepServing) {
            break;
        }
    }
    workerEnded.store(true);
}

bool CameraManager::OnConnectDone(Connection& connection, DWORD error) {
    if (error != 0) {
        {
            ExclusiveLock hold(lock);
            connection.Close();
            current = nullptr;  // whichever connection was current
        }
        connections.erase(&connection);
        return true;  // no instance listens any more
    }
    if (!StartRead(connection)) {
        // A message over 32 bytes already waiting fails the read at once; its completion, with
        // that error, still reaches the port and closes this connection like any other too-long
        // message. One front end's message must not end the service of all of them.
        if (GetLastError() != ERROR_MORE_DATA) {
            return false;
        }
    }
    if (!CreatePipeInstance(false)) {
        return false;
    }
    HANDLE port = CreateIoCompletionPort(INVALID_HANDLE_VALUE, nullptr, 0, 0);
    if (port == nullptr) {
        return false;
    }
    // The connection becomes current together with its request port, in one step: a guest that
    // starts streaming and asks for a frame at once would otherwise find its front end current
    // and its request refused, or queued on the port about to be replaced.
    HANDLE previous = nullptr;
    {
        ExclusiveLock hold(lock);
        if (connection.pipe != nullptr) {
            current = &connection;  // a connection closed by its first read never is
        }
        previous = requestPort;
        requestPort = port;
    }
    DrainAndClose(previous);
    return true;
}

bool CameraManager::OnReadDone(Connection& connection, DWORD error, DWORD bytes) {
    if (error != 0) {
        // Gone, a message over 32 bytes, or a failed read.
        CloseConnection(&connection);
        ClearFrameReady();
        return true;
    }
    // The worker's own copy: the next read reuses the buffer at once. Words a short message
    // leaves out count as 0.
    CameraPipeMessage message = {};
    std::memcpy(&message, connection.readBuffer.get(),
                bytes < sizeof(message) ? bytes : sizeof(message));
    if (!StartRead(connection) && GetLastError() != ERROR_MORE_DATA) {
        return false;  // as after a connect: a too-long message closes only its connection
    }

    // Only this thread replaces or closes the request port, so it may wait on it unlocked. The
    // stop posts key 0 there, which ends a wait under way.
    DWORD unused = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlappedDone = nullptr;
    if (requestPort == nullptr ||
        !GetQueuedCompletionStatus(requestPort, &unused, &key, &overlappedDone, kRequestWaitMs)) {
        if (requestPort != nullptr && overlappedDone != nullptr) {
            return false;  // nothing posts such packets
        }
        ClearFrameReady();  // no request came: the announced frame is given up
        return true;
    }
    if (key == 0) {
        return true;  // the stop's wake-up, no request
    }
    queuedRequests.fetch_sub(1);  // taken off the port
    const std::unique_ptr<CameraFrameRequest> request(reinterpret_cast<CameraFrameRequest*>(key));
    if (request->destination != nullptr) {
        Deliver(message, *request);
    }
    return true;  // delivered or dropped, the request goes here
}

void CameraManager::Deliver(const CameraPipeMessage& message, CameraFrameRequest& request) {
    uint32_t& frameReady = *reinterpret_cast<uint32_t*>(frameView + kCameraSectionFrameReady);
    ExclusiveLock hold(deliveryLock);
    if (Stopping()) {
        return;  // the requesting device is being destroyed
    }
    if (message.type != kCameraMessageFrameReady || LoadWord(frameReady) == 0) {
        return;  // dropped: the slot stays unfilled and nothing is retried
    }
    // Never more than the slot holds, never past the end of the section.
    const uint32_t count = Smallest(message.byteCount, request.size, kCameraSectionFrameArea);
    std::memcpy(request.destination, frameView + kCameraSectionFrame, count);
    StoreWord(frameReady, 0);
    request.completion(request.owner, request.slotWord, request.index);
}

bool CameraManager::StartStreaming(uint32_t width, uint32_t height) {
    const CameraPipeMessage start = {0, kCameraMessageStart, width, height, kCameraFrameRate, 0};
    ExclusiveLock hold(lock);
    return current != nullptr && current->Write(&start, sizeof(start), stopEvent);
}

bool CameraManager::StopStreaming() {
    const CameraPipeMessage stop = {0, kCameraMessageStop, 0, 0, 0, 0};
    ExclusiveLock hold(lock);
    return current != nullptr && current->Write(&stop, sizeof(stop), stopEvent);
}

int32_t CameraManager::PostFrameRequest(CameraFrameRequest* request) {
    ExclusiveLock hold(lock);
    if (requestPort == nullptr) {
        return -1;
    }
    if (queuedRequests.load() >= kMaxQueuedRequests) {
        // A guest flooding the request register would otherwise queue without bound; the
        // excess is dropped undelivered, as the worker drops a request, and the slot stays 0.
        delete request;
        return 0;
    }
    queuedRequests.fetch_add(1);
    if (!PostQueuedCompletionStatus(requestPort, 0, reinterpret_cast<ULONG_PTR>(request),
                                    nullptr)) {
        queuedRequests.fetch_sub(1);  // never queued after all
        return -1;
    }
    return 0;
}

void CameraManager::CloseConnection(Connection* connection) {
    HANDLE closedPort = nullptr;
    {
        ExclusiveLock hold(lock);
        connection->Close();
        current = nullptr;
        closedPort = requestPort;
        requestPort = nullptr;
    }
    // The caller's reference, if any, keeps the connection until its handling ends.
    connections.erase(connection);
    DrainAndClose(closedPort);
}

void CameraManager::DrainAndClose(HANDLE port) {
    if (port == nullptr) {
        return;
    }
    // No post can reach the port any more: the requests still on it are released undelivered.
    DWORD unused = 0;
    ULONG_PTR key = 0;
    OVERLAPPED* overlappedDone = nullptr;
    while (GetQueuedCompletionStatus(port, &unused, &key, &overlappedDone, 0)) {
        if (key != 0) {                   // not the stop's wake-up
            queuedRequests.fetch_sub(1);  // released here, its place free again
            delete reinterpret_cast<CameraFrameRequest*>(key);
        }
    }
    CloseHandle(port);
}
