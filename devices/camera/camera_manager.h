// The host side of the camera: the named section a camera front end writes frames into, the named
// pipe it connects to, and the worker thread that serves every pipe instance through one
// completion port. The front end is told on the pipe when the guest starts and stops streaming
// and announces each frame there; the worker hands each announced frame to at most one waiting
// guest request, copying it from the section straight into the guest's slot.
//
// Names carry the monitor's process id in decimal:
//   section "Local\orvdevices-camera-memory-<pid>", 0x97000 bytes;
//   pipe    "\\.\pipe\orvdevices-camera-<pid>", message mode, local clients only.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>

// One message on the camera pipe, in either direction: six little-endian words, one pipe message.
struct CameraPipeMessage {
    uint32_t reserved;   // 0 when sent; not read
    uint32_t type;       // kCameraMessage*
    uint32_t width;      // start: the guest's frame width
    uint32_t height;     // start: the guest's frame height
    uint32_t frameRate;  // start: kCameraFrameRate
    uint32_t byteCount;  // frame-ready: bytes the front end placed in the section
};
static_assert(sizeof(CameraPipeMessage) == 24, "six words on the wire");

// Type 3 is "start streaming" on the way out and "a frame is ready" on the way in.
constexpr uint32_t kCameraMessageStart = 3;
constexpr uint32_t kCameraMessageFrameReady = 3;
constexpr uint32_t kCameraMessageStop = 4;
constexpr uint32_t kCameraFrameRate = 30;  // the only rate the guest's camera offers

// Layout of the camera frame section, from its start.
constexpr uint32_t kCameraSectionSize = 0x97000;
constexpr uint32_t kCameraSectionFrameReady = 0x18;  // u32: non-zero while a frame is ready
constexpr uint32_t kCameraSectionFrame = 0x1c;       // the frame's bytes
constexpr uint32_t kCameraSectionFrameArea = kCameraSectionSize - kCameraSectionFrame;  // 0x96FE4

// Pipe read: one message of up to 32 bytes; longer ones close the connection.
constexpr uint32_t kCameraReadBufferSize = 32;

// One guest request for one frame. Made by the device and handed to PostFrameRequest; once
// posted it belongs to the manager, which deletes it after calling its completion or when it
// drops it undelivered.
struct CameraFrameRequest {
    uint32_t index;        // the guest's slot, 0 to 3
    uint8_t* destination;  // the slot's first byte, in this process
    uint32_t size;         // bytes the slot holds
    void* owner;           // the requesting device, handed back to the completion
    uint32_t* slotWord;    // the slot's word, handed back to the completion
    // Called on the worker right after a frame was copied into the slot.
    void (*completion)(void* owner, uint32_t* slotWord, uint32_t index);
};

class CameraManager {
  public:
    // One pipe instance: the listening one, or one front end's connection.
    class Connection {
      public:
        enum State : uint32_t {
            kConstructed = 0,
            kConnectPending = 1,
            kReadPending = 2,
        };

        // Creates the connection's manual-reset event; when it cannot be created,
        // overlapped.hEvent stays null and the connection is unusable.
        Connection();
        ~Connection();
        Connection(const Connection&) = delete;
        Connection& operator=(const Connection&) = delete;

        // Disconnects and closes the pipe, then closes the event; a second call does nothing.
        void Close();
        // Writes one message and waits until it has gone out, using an overlapped record of its
        // own (the pending read owns `overlapped`). A front end that does not take it within
        // kWriteTimeoutMs, or a stop set meanwhile, has it cancelled, and the cancellation is
        // waited for before the record goes: false.
        bool Write(const void* bytes, uint32_t length, HANDLE stop);

        // The write runs inside the guest's register write, under the manager's lock: a front end
        // that never reads holds that vCPU, and one more queued behind it, for this long each.
        // Two of them together stay well inside the second a register access may take. A front
        // end that reads at all has a read pending and takes the message at once.
        static constexpr DWORD kWriteTimeoutMs = 250;

        HANDLE pipe = nullptr;
        OVERLAPPED overlapped = {};
        uint32_t state = kConstructed;
        std::unique_ptr<uint8_t[]> readBuffer;
        uint32_t readBufferSize = 0;
    };

    CameraManager();
    // Releases what a life left, unless a worker may still be at it; it never waits for a
    // thread, since it runs while the library unloads, under the loader lock.
    ~CameraManager();
    CameraManager(const CameraManager&) = delete;
    CameraManager& operator=(const CameraManager&) = delete;

    // The library's one camera manager, built while the library loads.
    static CameraManager& GetInstance();

    // Starts a life of the manager: the section and its view, the pipe port, the first pipe
    // instance and the worker. True only when every step succeeded; what was made before a
    // failing step stays recorded until Shutdown. After a Shutdown it may start the next life.
    bool Init();
    // Creates one pipe instance, registers it with the pipe port and issues its connect.
    bool CreatePipeInstance(bool first);
    // Issues one overlapped read of up to 32 bytes. A front end already gone closes the
    // connection and still gives true. Other failures give false with the system's error code
    // left in GetLastError.
    bool StartRead(Connection& connection);
    // Ends the life: stops the worker at its next step, whatever is queued before it (a request
    // wait or a front-end write under way ends at once), waits up to a second for its thread,
    // and releases everything the life opened. Nothing is delivered once it has returned. A
    // worker the host holds back past the wait releases the rest itself on its way out.
    void Shutdown();
    // Stores 0 in the section's frame-ready word, once there is a view.
    void ClearFrameReady();

    // Start and stop messages to the front end that connected last; false without one or when
    // the write failed.
    bool StartStreaming(uint32_t width, uint32_t height);
    bool StopStreaming();
    // Queues a request for the worker: 0, or -1 when no front end is connected (the request
    // stays with the caller).
    int32_t PostFrameRequest(CameraFrameRequest* request);
    // Requests that may wait for the worker at once. A guest has four slots; only a flood of
    // request writes reaches this, and what it posts beyond is dropped undelivered at once.
    static constexpr uint32_t kMaxQueuedRequests = 64;
    // Ends one connection: closes it, forgets it, clears the current connection and closes the
    // request port, releasing the requests still queued there.
    void CloseConnection(Connection* connection);

    // The worker: serves the pipe port until the stop, the exit packet or a failure ends it. It
    // holds a reference of its own to the module that holds its code, and ends by dropping it,
    // so that the library cannot be unmapped under it.
    static unsigned __stdcall ThreadProc(void* manager);
    void ThreadLoop();

    // The two descriptors (Local System and BUILTIN\Users); the caller frees them with LocalFree.
    static PSECURITY_DESCRIPTOR GetSharedMemorySecurityDescriptor();
    static PSECURITY_DESCRIPTOR GetPipeSecurityDescriptor();

  private:
    friend struct CameraManagerProbe;  // the manager's own tests

    // CreatePipeInstance in its two halves: a new instance bound to the pipe port, then its
    // connect issued and the instance entered into connections.
    std::shared_ptr<Connection> NewPipeInstance(bool first);
    bool Listen(const std::shared_ptr<Connection>& connection);

    // One completion each; false ends the worker.
    bool OnConnectDone(Connection& connection, DWORD error);
    bool OnReadDone(Connection& connection, DWORD error, DWORD bytes);
    void Deliver(const CameraPipeMessage& message, CameraFrameRequest& request);

    // Releases the requests still on a request port no post can reach any more, and closes it.
    void DrainAndClose(HANDLE port);
    // Sets the stop and wakes every wait of the worker and of a front-end write.
    void Stop();
    // Closes and frees what the life opened, except the worker's thread handle, in two parts:
    // the request port with the requests on it and every connection with the connect or read
    // pending on it; then the pipe port, the section and its view and the stop event. The
    // worker releases the first part itself on its way out after a stop: under Wine the
    // cancellation of I/O a thread issued may complete only with that thread's help, which a
    // thread held in its exit cannot give. takeLock false only where no other thread can hold
    // the lock.
    void ReleaseLife(bool takeLock = true);
    void ReleaseConnections(bool takeLock = true);
    void ReleaseRest();
    bool Stopping() const { return stopping.load(); }

    Connection* current = nullptr;  // the front end start and stop go to; not an owner
    uint8_t* frameView = nullptr;
    HANDLE frameSection = nullptr;
    HANDLE pipePort = nullptr;
    HANDLE workerThread = nullptr;
    HANDLE requestPort = nullptr;
    // Set by the worker as its loop ends. Its thread still runs for a moment after that, so
    // whoever must know that the worker can touch nothing more waits on workerThread instead.
    std::atomic<bool> workerEnded{false};
    std::map<Connection*, std::shared_ptr<Connection>> connections;

    // The stop of the current life: the flag the worker looks at before each step, and the
    // event a front-end write waits on beside its own completion.
    std::atomic<bool> stopping{false};
    HANDLE stopEvent = nullptr;
    // The worker's own reference to the module holding its code, taken before it starts.
    HMODULE workerModule = nullptr;
    // Who releases the life once the worker has let go of it: Shutdown, unless the host held
    // the worker back past Shutdown's wait; then the worker itself on its way out.
    enum Handoff : uint32_t {
        kLifeRunning = 0,
        kWorkerGone = 1,       // the worker has left and touches nothing more
        kShutdownGaveUp = 2,   // Shutdown returned first: the worker releases the life
        kReleasedByWorker = 3  // ... and has done so
    };
    std::atomic<uint32_t> handoff{kLifeRunning};
    // Set by the worker before it leaves when it has released the connections; published by
    // its change of handoff.
    bool connectionsReleased = false;

    // Guards current, requestPort and every use of the connection current names, between the
    // worker and the monitor's threads: a start or stop message is never written through a
    // connection being closed, and a request never reaches a port being closed.
    SRWLOCK lock = SRWLOCK_INIT;
    // Requests posted and not yet taken by the worker or drained, on whichever request port.
    // Posts count under lock; the worker takes them off as it dequeues them.
    std::atomic<uint32_t> queuedRequests{0};

    // The worker holds deliveryLock through each delivery and Shutdown sets the stop under it,
    // so no delivery is under way, or starts, once the stop is set: the devices that made the
    // queued requests are being destroyed.
    SRWLOCK deliveryLock = SRWLOCK_INIT;
};
