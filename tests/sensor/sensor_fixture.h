// What the sensor device's tests share: the two exports, a constructed and placed device with its
// log and interrupt history cleared, the guest's side of the shared page, and calls of the
// blocking exports on threads of their own that are waited for with a time limit.
#pragma once

#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "core/guest_word.h"
#include "devices/sensor/sensor_device.h"
#include "testbench/monitor.h"
#include "testbench/release_log.h"
#include "testbench/time_limits.h"

namespace sensor_test {

using Lines = std::vector<std::string>;
using EnqueueFn = uint32_t(__cdecl*)(const void*, uint32_t);
using DequeueFn = uint32_t(__cdecl*)(void*, uint32_t);
using Record = std::vector<uint8_t>;  // always 36 bytes once read

// The guest's interface as its driver knows it, written out here rather than taken from the
// device's header, so that a number changed in the device fails these tests instead of changing
// with them.
constexpr uint32_t kRegControl = 0x00;      // R/W
constexpr uint32_t kRegStatus = 0x08;       // R/W; bit 0: the line's level
constexpr uint32_t kRegAcknowledge = 0x10;  // W: lowers the line
constexpr uint32_t kRegRecordReady = 0x18;  // W: queues the guest's record
constexpr uint32_t kRegConsumed = 0x20;     // W: releases the sender
constexpr uint32_t kPageSize = 0x1000;      // region 1
constexpr uint32_t kHostToGuest = 0x000;    // page offset of the host-to-guest length word
constexpr uint32_t kGuestToHost = 0x800;    // page offset of the guest-to-host length word
// The records that may wait for a host reader before the newest is dropped.
constexpr uint32_t kQueueBound = 4096;

// How long a blocked call is watched to show that it stays blocked, and how long one that must
// return is given; the second only ends a hung run.
constexpr DWORD kStaysBlockedMs = 150;
constexpr DWORD kReturnsMs = 10000;

constexpr char kNotEnabled[] = "%s -> Device not enabled";
constexpr char kNotEnabledYet[] = "%s -> Device not enabled yet";
constexpr char kBadLength[] = "%s -> Cannot enqueue message of len %d. max allowed len %d";
constexpr char kTooShort[] = "%s -> Buffer too short. len %d";

inline EnqueueFn Enqueue() {
    static const EnqueueFn fn = tb::Library::Get().Export<EnqueueFn>("SensorEnqueueMessage");
    return fn;
}
inline DequeueFn Dequeue() {
    static const DequeueFn fn = tb::Library::Get().Export<DequeueFn>("SensorDequeueMessage");
    return fn;
}

inline std::string EnqueueRefused() {
    return tb::Format(kNotEnabled, "SensorEnqueueMessage");
}
inline std::string DequeueRefused() {
    return tb::Format(kNotEnabled, "SensorDequeueMessage");
}

// A call on a thread of its own. Waits are bounded; a call still blocked when the object goes is
// reported as a failure and left to the device's destruction, which releases it.
class AsyncCall {
  public:
    explicit AsyncCall(std::function<uint32_t()> call) : context_(new Context{std::move(call)}) {
        context_->done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
        thread_ = CreateThread(nullptr, 0, Run, context_, 0, nullptr);
        if (thread_ == nullptr) {
            ADD_FAILURE() << "cannot start a thread: " << GetLastError();
            SetEvent(context_->done);
        }
    }
    ~AsyncCall() {
        if (!Wait(kReturnsMs)) {
            ADD_FAILURE() << "a call is still blocked at the end of the test";
            return;  // the thread keeps its context
        }
        if (thread_ != nullptr) {
            WaitForSingleObject(thread_, kReturnsMs);
            CloseHandle(thread_);
        }
        CloseHandle(context_->done);
        delete context_;
    }
    AsyncCall(const AsyncCall&) = delete;
    AsyncCall& operator=(const AsyncCall&) = delete;

    // True once the call has returned, within the limit.
    bool Wait(DWORD ms) const { return WaitForSingleObject(context_->done, ms) == WAIT_OBJECT_0; }
    bool Done() const { return Wait(0); }
    uint32_t result() const { return context_->result; }

  private:
    struct Context {
        std::function<uint32_t()> call;
        uint32_t result = 0;
        HANDLE done = nullptr;
    };
    static DWORD WINAPI Run(void* p) {
        Context* context = static_cast<Context*>(p);
        context->result = context->call();
        SetEvent(context->done);
        return 0;
    }
    Context* context_;
    HANDLE thread_ = nullptr;
};

using tb::DestructWithin;

// A reader on its own thread: its result and the record it received.
class AsyncReader {
  public:
    AsyncReader()
        : record_(64, 0xEE), call_([this] {
              return Dequeue()(record_.data(), static_cast<uint32_t>(record_.size()));
          }) {}
    bool Wait(DWORD ms) const { return call_.Wait(ms); }
    bool Done() const { return call_.Done(); }
    uint32_t result() const { return call_.result(); }
    Record record() const { return Record(record_.begin(), record_.begin() + 36); }

  private:
    Record record_;
    AsyncCall call_;
};

// 36 bytes that differ from record to record.
inline Record Pattern(uint8_t seed, size_t length = 36) {
    Record bytes(length);
    for (size_t i = 0; i < length; ++i) {
        bytes[i] = static_cast<uint8_t>(seed * 31 + i * 7 + 1);
    }
    return bytes;
}

// The device as the monitor builds it before the guest runs; the registration lines, the
// constructor's lines and any interrupt set calls up to here are cleared.
class SensorDevice : public ::testing::Test {
  protected:
    void SetUp() override {
        monitor.Register();
        dev = &monitor.ConstructAndPlace("orvsensor");
        ASSERT_EQ(0, dev->constructStatus());
        tb::LogClear();
        dev->ClearIrqHistory();
    }

    SensorState& state() const { return *dev->State<SensorState>(); }
    uint8_t* page() const { return dev->Shared(1); }
    uint32_t HostToGuestLength() const {
        uint32_t length = 0;
        std::memcpy(&length, page() + kHostToGuest, 4);
        return length;
    }
    const uint8_t* HostToGuestBytes() const { return page() + kHostToGuest + 4; }

    // The guest driver's record: its bytes behind the length word, then the ready write.
    void GuestRecord(const Record& bytes, uint32_t lengthWord) {
        uint8_t* half = page() + kGuestToHost;
        std::memcpy(half, &lengthWord, 4);
        std::memcpy(half + 4, bytes.data(), bytes.size());
        ASSERT_EQ(0, dev->Write32(kRegRecordReady, 0));
    }
    void GuestRecord(const Record& bytes) {
        GuestRecord(bytes, static_cast<uint32_t>(bytes.size()));
    }

    // A reader that finds a record queued: takes it on this thread.
    Record TakeNow() {
        Record record(36, 0xEE);
        EXPECT_EQ(36u, Dequeue()(record.data(), 36));
        return record;
    }

    // A sender on its own thread.
    static std::unique_ptr<AsyncCall> Send(const Record& message) {
        return std::unique_ptr<AsyncCall>(new AsyncCall([message] {
            return Enqueue()(message.data(), static_cast<uint32_t>(message.size()));
        }));
    }

    tb::Monitor monitor;
    tb::Device* dev = nullptr;
};

}  // namespace sensor_test
