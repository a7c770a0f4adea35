// A camera front end played inside the test process: the client end of the camera pipe of this
// process and a view of its camera section, opened by name as a front end opens them. Tests use
// it where they must choose the moment of each message (a front end process cannot be held at
// one exact point). Offsets and sizes are the front end's interface, written out here.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "testbench/camera/pipe_message.h"

namespace camera_test {

constexpr uint32_t kSectionBytes = 0x97000;  // the whole camera section
constexpr uint32_t kReadyWordOffset = 0x18;  // u32: non-zero while a frame is ready
constexpr uint32_t kFrameOffset = 0x1c;      // the frame's first byte
constexpr uint32_t kFrameRoom = 0x96FE4;     // from 0x1c to the end of the section
constexpr uint32_t kMessageFrameReady = 3;   // type word of a frame-ready message
constexpr uint32_t kMessageStart = 3;        // type word of the start message
constexpr uint32_t kMessageStop = 4;         // type word of the stop message

inline std::wstring CameraPipeName() {
    return L"\\\\.\\pipe\\orvdevices-camera-" + std::to_wstring(GetCurrentProcessId());
}
inline std::wstring CameraSectionName() {
    return L"Local\\orvdevices-camera-memory-" + std::to_wstring(GetCurrentProcessId());
}

class PipeClient {
  public:
    PipeClient() = default;
    PipeClient(const PipeClient&) = delete;
    PipeClient& operator=(const PipeClient&) = delete;
    ~PipeClient() {
        Close();
        if (view_ != nullptr) {
            UnmapViewOfFile(view_);
            CloseHandle(section_);
        }
    }

    bool Open() {
        pipe_ = CreateFileW(CameraPipeName().c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            OPEN_EXISTING, FILE_FLAG_OVERLAPPED, nullptr);
        if (pipe_ == INVALID_HANDLE_VALUE) {
            pipe_ = nullptr;
            return false;
        }
        DWORD mode = PIPE_READMODE_MESSAGE;
        SetNamedPipeHandleState(pipe_, &mode, nullptr, nullptr);
        readDone_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        return true;
    }
    void Close() {
        if (pipe_ != nullptr) {
            CancelIoEx(pipe_, nullptr);
            DWORD n = 0;
            if (reading_) {
                GetOverlappedResult(pipe_, &read_, &n, TRUE);
            }
            CloseHandle(pipe_);
            CloseHandle(readDone_);
            pipe_ = nullptr;
            reading_ = false;
        }
    }
    HANDLE pipe() const { return pipe_; }

    // A read pending, so that the manager's unbuffered writes can go out.
    void ArmRead() {
        read_ = {};
        read_.hEvent = readDone_;
        ResetEvent(readDone_);
        reading_ = ReadFile(pipe_, buffer_, sizeof(buffer_), nullptr, &read_) ||
                   GetLastError() == ERROR_IO_PENDING;
    }
    // The message the armed read received; empty after the time limit.
    std::vector<uint8_t> Collect(DWORD timeoutMs = 5000) {
        DWORD n = 0;
        if (!reading_ || WaitForSingleObject(readDone_, timeoutMs) != WAIT_OBJECT_0 ||
            !GetOverlappedResult(pipe_, &read_, &n, FALSE)) {
            if (reading_ && WaitForSingleObject(readDone_, 0) == WAIT_OBJECT_0) {
                reading_ = false;  // completed, with an error
            }
            return {};
        }
        reading_ = false;
        return std::vector<uint8_t>(buffer_, buffer_ + n);
    }
    bool Send(const void* bytes, DWORD length, DWORD timeoutMs = 5000) {
        return SendPipeMessage(pipe_, bytes, length, timeoutMs);
    }
    bool Announce(uint32_t type, uint32_t byteCount, DWORD timeoutMs = 5000) {
        const uint32_t message[6] = {0, type, 0, 0, 0, byteCount};
        return Send(message, sizeof(message), timeoutMs);
    }

    // The section, as a front end opens it by name.
    uint8_t* Section() {
        if (view_ == nullptr) {
            section_ = OpenFileMappingW(FILE_MAP_ALL_ACCESS, FALSE, CameraSectionName().c_str());
            if (section_ != nullptr) {
                view_ = static_cast<uint8_t*>(
                    MapViewOfFile(section_, FILE_MAP_ALL_ACCESS, 0, 0, kSectionBytes));
            }
        }
        return view_;
    }
    uint32_t ReadyWord() {
        return __atomic_load_n(reinterpret_cast<uint32_t*>(Section() + kReadyWordOffset),
                               __ATOMIC_ACQUIRE);
    }
    void SetReadyWord(uint32_t value) {
        __atomic_store_n(reinterpret_cast<uint32_t*>(Section() + kReadyWordOffset), value,
                         __ATOMIC_RELEASE);
    }
    // Writes n bytes of the frame's pattern from offset 0x1c and sets the word.
    void PlaceFrame(uint32_t seed, uint32_t n, uint32_t ready = 1) {
        uint8_t* frame = Section() + kFrameOffset;
        for (uint32_t i = 0; i < n; ++i) {
            frame[i] = static_cast<uint8_t>(seed + i * 13);
        }
        SetReadyWord(ready);
    }

  private:
    HANDLE pipe_ = nullptr;
    HANDLE readDone_ = nullptr;
    OVERLAPPED read_ = {};
    bool reading_ = false;
    uint8_t buffer_[64] = {};
    HANDLE section_ = nullptr;
    uint8_t* view_ = nullptr;
};

}  // namespace camera_test
