// The sensor device under a hostile guest and hostile host callers: the guest writes any length
// word and record, acknowledges out of turn and switches the device off and on, while host threads
// send messages of any length and take records into buffers of any capacity.
#include <atomic>
#include <cstring>
#include <thread>

#include "devices/sensor/sensor_device.h"
#include "testbench/fuzz/fuzz.h"

namespace fuzz {

namespace {

using EnqueueFn = uint32_t(__cdecl*)(const void*, uint32_t);
using DequeueFn = uint32_t(__cdecl*)(void*, uint32_t);

EnqueueFn Enqueue() {
    static const EnqueueFn fn = tb::Library::Get().Export<EnqueueFn>("SensorEnqueueMessage");
    return fn;
}
DequeueFn Dequeue() {
    static const DequeueFn fn = tb::Library::Get().Export<DequeueFn>("SensorDequeueMessage");
    return fn;
}

constexpr size_t kRecordLength = kSensorGuestToHostOffset;
constexpr size_t kRecordBytes = kSensorGuestToHostOffset + kSensorHalfDataOffset;

// A length word biased to the edges of a record and of a half.
uint32_t AnyLength(Rng& rng) {
    switch (rng.Below(6)) {
        case 0:
            return rng.Below(kSensorRecordSize + 1);
        case 1:
            return kSensorRecordSize + 1 + rng.Below(kSensorMaxMessageLength);
        case 2:
            return rng.Value32();
        default:
            return kSensorRecordSize;
    }
}

void GuestRecord(Run& run) {
    Rng& rng = run.rng();
    run.Poke32(1, kRecordLength, AnyLength(rng));
    for (unsigned i = rng.Below(4); i > 0; --i) {
        run.Poke32(1, kRecordBytes + 4 * rng.Below(kSensorMaxMessageLength / 4), rng.Next32());
    }
    run.Write32(kSensorRegRecordReady, rng.Value32());
}

void GuestAcknowledge(Run& run) {
    Rng& rng = run.rng();
    // In turn (0x10 then 0x20), one of them alone, or the other way round.
    switch (rng.Below(4)) {
        case 0:
            run.Write32(kSensorRegAcknowledge, rng.Value32());
            break;
        case 1:
            run.Write32(kSensorRegConsumed, rng.Value32());
            break;
        case 2:
            run.Write32(kSensorRegConsumed, 0);
            run.Write32(kSensorRegAcknowledge, 0);
            break;
        default:
            run.Write32(kSensorRegAcknowledge, 0);
            run.Write32(kSensorRegConsumed, 0);
            break;
    }
}

void GuestControl(Run& run) {
    Rng& rng = run.rng();
    run.Write32(kSensorRegControl, rng.OneIn(4) ? rng.Value32() : rng.OneIn(3) ? 0 : 1);
}

void GuestStatus(Run& run) {
    run.Write32(kSensorRegStatus, run.rng().Value32());
}

void Send(HostRun& host) {
    Rng& rng = host.rng();
    uint32_t length = 1 + rng.Below(kSensorMaxMessageLength);
    switch (rng.Below(8)) {
        case 0:
            length = 0;
            break;
        case 1:
            length = kSensorMaxMessageLength + 1 + rng.Below(10000);
            break;
        case 2:
            length = rng.OneIn(2) ? 0xFFFFFFFFu : 0x80000000u | rng.Next32();
            break;
        case 3:
            length = kSensorMaxMessageLength;
            break;
        default:
            break;
    }
    // Exactly the bytes a message of that length has: one more read faults. A refused length
    // gets the most a message can have.
    const size_t readable = length > kSensorMaxMessageLength ? kSensorMaxMessageLength : length;
    const void* message = rng.OneIn(32) ? nullptr : host.Buffer(readable);
    host.Note("SensorEnqueueMessage (length, message)", length,
              reinterpret_cast<uintptr_t>(message));
    host.Blocking([&] { return Enqueue()(message, length); });
}

void Take(HostRun& host) {
    Rng& rng = host.rng();
    uint32_t capacity = kSensorRecordSize;
    switch (rng.Below(6)) {
        case 0:
            capacity = rng.Below(kSensorRecordSize);
            break;
        case 1:
            capacity = rng.Value32();
            break;
        default:
            break;
    }
    // Exactly the capacity the caller claims, up to a page: one byte written past it faults.
    void* buffer = rng.OneIn(32) ? nullptr : host.Buffer(capacity);
    host.Note("SensorDequeueMessage (capacity, buffer)", capacity,
              reinterpret_cast<uintptr_t>(buffer));
    host.Blocking([&] { return Dequeue()(buffer, capacity); });
}

// Releases a sender blocked on the guest's acknowledgement and a reader blocked on an empty
// queue: the device switched on, a consumed write, a record.
void Acknowledge(Run& run) {
    run.Write32(kSensorRegControl, kSensorControlEnabled);
    run.Write32(kSensorRegConsumed, 0);
    run.Write32(kSensorRegAcknowledge, 0);
    run.Poke32(1, kRecordLength, kSensorRecordSize);
    run.Write32(kSensorRegRecordReady, 0);
}

void Sanity(Run& run) {
    run.ExpectEq(0, run.Write32(kSensorRegControl, kSensorControlEnabled), "control write");
    uint32_t value = 0;
    run.ExpectEq(0, run.Read32(kSensorRegControl, &value), "control read");
    run.ExpectEq(kSensorControlEnabled, value, "control reads back");

    // The guest's record reaches the host behind whatever the storm left queued. The queue may
    // be at its bound, where a record is dropped: the guest writes its record again before each
    // one the host takes, so that the queue never runs empty and the record is queued once the
    // host has made room.
    static const char kMarker[kSensorRecordSize] = "fuzz sanity record";
    uint8_t* page = run.Shared(1);
    uint8_t record[kSensorRecordSize];
    bool found = false;
    for (int i = 0; i < 8192 && !found; ++i) {
        std::memcpy(page + kRecordBytes, kMarker, sizeof(kMarker));
        run.Poke32(1, kRecordLength, kSensorRecordSize);
        run.ExpectEq(0, run.Write32(kSensorRegRecordReady, 0), "record ready write");
        const uint32_t got = run.Watched("SensorDequeueMessage (sanity)", i, 0, 0,
                                         [&] { return Dequeue()(record, sizeof(record)); });
        if (got != kSensorRecordSize) {
            run.Fail("a queued record is not handed out");
            break;
        }
        found = std::memcmp(record, kMarker, sizeof(kMarker)) == 0;
    }
    run.Expect(found, "the guest's record reaches the host");

    // A message goes out with its length word, raises the line, and its sender returns with its
    // length once the guest has consumed it.
    run.Write32(kSensorRegAcknowledge, 0);
    run.ExpectEq(0, static_cast<uint64_t>(run.device().irqLevel()), "line after acknowledge");
    static const char kMessage[] = "fuzz sanity message";
    std::atomic<uint32_t> sent{0xFFFFFFFFu};
    std::thread sender([&] { sent = Enqueue()(kMessage, sizeof(kMessage)); });
    bool raised = false;
    for (int i = 0; i < 2000 && !raised; ++i) {
        raised = run.device().irqLevel() == 1;
        if (!raised) {
            Sleep(1);
        }
    }
    run.Expect(raised, "a message raises the line");
    uint32_t length = 0;
    std::memcpy(&length, page + kSensorHostToGuestOffset, 4);
    run.ExpectEq(sizeof(kMessage), length, "length word of the message");
    run.Expect(std::memcmp(page + kSensorHostToGuestOffset + kSensorHalfDataOffset, kMessage,
                           sizeof(kMessage)) == 0,
               "the message's bytes");
    run.Write32(kSensorRegAcknowledge, 0);
    run.ExpectEq(0, static_cast<uint64_t>(run.device().irqLevel()), "line after acknowledge");
    for (int i = 0; i < 2000 && sent.load() == 0xFFFFFFFFu; ++i) {
        run.Write32(kSensorRegConsumed, 0);
        Sleep(1);
    }
    if (sent.load() == 0xFFFFFFFFu) {
        run.Fail("a consumed message's sender does not return");
        sender.detach();  // the run fails; destruction releases it
        return;
    }
    sender.join();
    run.ExpectEq(sizeof(kMessage), sent.load(), "the sender's result");
}

Target MakeSensorTarget() {
    Target target;
    target.name = "sensor";
    target.record = "orvsensor";
    target.actions = PciActions();
    target.actions.push_back({"guest record", 12, GuestRecord});
    target.actions.push_back({"guest acknowledges", 12, GuestAcknowledge});
    target.actions.push_back({"guest control", 3, GuestControl});
    target.actions.push_back({"guest status", 2, GuestStatus});
    target.hosts = {{"SensorEnqueueMessage", 2, Send}, {"SensorDequeueMessage", 2, Take}};
    // The destructor releases blocked senders and readers; later calls refuse.
    target.hostsAcrossDestruct = true;
    target.hostsAcrossConstruct = true;
    target.acknowledge = Acknowledge;
    target.logFormats = {
        "SensorConstruct -> %p %d %p",
        "SensorConstruct -> returning success",
        "SensorConstruct -> Cannot create record queue",
        "SensorDestruct -> %p",
        "Cannot create read wait event. Err = %d",
        "Cannot create write wait event. Err = %d",
        "SensorUpdateInterrupt -> Device not enabled yet",
        "SensorEnqueueMessage -> Device not enabled",
        "SensorDequeueMessage -> Device not enabled",
        "SensorEnqueueMessage -> Cannot enqueue message of len %d. max allowed len %d",
        "SensorDequeueMessage -> Buffer too short. len %d",
        "SensorQueueGuestMessage -> Record queue is full (%u records): dropping guest records",
        "SensorQueueGuestMessage -> Record queue has room again; guest records dropped: %u",
        "SensorDestruct -> Guest records dropped since the last one queued: %u",
    };
    target.AddFormats(PciConstructFormats());
    target.AddFormats(PciRefusalFormats());
    target.sanity = Sanity;
    return target;
}

}  // namespace

FUZZ_TARGET(MakeSensorTarget);

}  // namespace fuzz
