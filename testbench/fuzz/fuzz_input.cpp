// The input device under a hostile guest and hostile host callers: the guest moves the consumer
// index anywhere and flips control and status, while host threads enqueue messages of any length,
// with null buffers and with buffers that end against a guard page.
#include <climits>
#include <cstring>

#include "devices/input/input_device.h"
#include "testbench/fuzz/fuzz.h"

namespace fuzz {

namespace {

using EnqueueFn = bool(__cdecl*)(const void*, int32_t);

EnqueueFn Enqueue() {
    static const EnqueueFn fn = tb::Library::Get().Export<EnqueueFn>("InputEnqueueMessage");
    return fn;
}

// The guest's driver taking messages: a consumer index at, behind or ahead of the producer.
void TakeMessages(Run& run) {
    Rng& rng = run.rng();
    uint32_t producer = 0;
    run.Read32(kInputRegProducer, &producer);
    uint32_t consumer = producer;
    switch (rng.Below(6)) {
        case 0:
            consumer = producer - 256 - rng.Below(100);  // the free count turns negative
            break;
        case 1:
            consumer = producer + rng.Below(1000);  // ahead of the producer
            break;
        case 2:
            consumer = rng.Next32();
            break;
        case 3:
            consumer = producer - rng.Below(257);
            break;
        default:
            break;
    }
    run.Write32(kInputRegConsumer, consumer);
    run.Write32(kInputRegStatus, rng.OneIn(4) ? rng.Value32() : 0);
}

void WriteControl(Run& run) {
    Rng& rng = run.rng();
    run.Write32(kInputRegControl, rng.OneIn(3) ? rng.Value32() : rng.Below(2));
}

void WriteStatus(Run& run) {
    Rng& rng = run.rng();
    run.Write32(kInputRegStatus, rng.OneIn(3) ? rng.Value32() : rng.Below(2));
}

void EnqueueAny(HostRun& host) {
    Rng& rng = host.rng();
    int32_t length = 0;
    bool null = false;
    switch (rng.Below(20)) {
        case 0:
            length = rng.OneIn(4) ? INT32_MIN : -1 - static_cast<int32_t>(rng.Below(1000));
            break;
        case 1:
            length = 257 + static_cast<int32_t>(rng.Below(10000));
            break;
        case 2:
            length = INT32_MAX;
            break;
        case 3:
            null = true;  // a null message of length 0
            break;
        case 4:
            null = true;
            length = 1 + static_cast<int32_t>(rng.Below(256));
            break;
        case 5:
            length = 256;
            break;
        default:
            length = static_cast<int32_t>(rng.Below(257));
            break;
    }
    // Exactly the bytes a message of that length may have: one more read faults. A refused
    // length gets the 256 bytes a message can have at most.
    const size_t readable = length < 0 ? 0 : length > 256 ? 256 : static_cast<size_t>(length);
    const void* message = null ? nullptr : host.Buffer(readable);
    host.Note("InputEnqueueMessage (length, message)", static_cast<uint32_t>(length),
              reinterpret_cast<uintptr_t>(message));
    Enqueue()(message, length);
}

void Sanity(Run& run) {
    uint32_t value = 0;
    run.ExpectEq(0, run.Read32(kInputRegSlotCount, &value), "slot count read");
    run.ExpectEq(256, value, "slot count");
    run.ExpectEq(0, run.Read32(kInputRegSlotSize, &value), "slot size read");
    run.ExpectEq(256, value, "slot size");

    // A control write empties the ring; a status write of 0 lowers the line.
    run.ExpectEq(0, run.Write32(kInputRegControl, 0), "control write");
    run.ExpectEq(0, run.Write32(kInputRegStatus, 0), "status write");
    run.ExpectEq(0, static_cast<uint64_t>(run.device().irqLevel()), "line after status 0");
    uint32_t producer = 0;
    uint32_t consumer = 0;
    run.Read32(kInputRegProducer, &producer);
    run.Read32(kInputRegConsumer, &consumer);
    run.ExpectEq(producer, consumer, "consumer after a control write");

    static const char kMessage[] = "fuzz sanity";
    const bool queued = run.Watched("InputEnqueueMessage (sanity)", 0, 0, 0, [] {
        return Enqueue()(kMessage, static_cast<int32_t>(sizeof(kMessage)));
    });
    run.Expect(queued, "a message is queued");
    uint32_t after = 0;
    run.Read32(kInputRegProducer, &after);
    run.ExpectEq(producer + 1, after, "producer after a message");
    const uint8_t* slot = run.Shared(1) + (producer % kInputSlotCount) * kInputSlotSize;
    run.Expect(std::memcmp(slot, kMessage, sizeof(kMessage)) == 0, "the message is in its slot");
    run.Read32(kInputRegStatus, &value);
    run.ExpectEq(1, value & 1, "pending bit after a message");
    run.ExpectEq(0, static_cast<uint64_t>(run.device().irqLevel()), "line while disabled");

    run.Write32(kInputRegControl, 1);
    run.Write32(kInputRegStatus, 1);
    run.ExpectEq(1, static_cast<uint64_t>(run.device().irqLevel()), "line enabled and pending");
    run.Write32(kInputRegStatus, 0);
    run.ExpectEq(0, static_cast<uint64_t>(run.device().irqLevel()), "line after status 0");

    value = 0xA5A5A5A5u;
    run.ExpectEq(static_cast<uint32_t>(VERR_INVALID_PARAMETER),
                 static_cast<uint32_t>(run.Read32(0x24, &value)), "read past the registers");
    run.ExpectEq(0, value, "a refused read gives zeros");
}

Target MakeInputTarget() {
    Target target;
    target.name = "input";
    target.record = "orvinput";
    target.actions = PciActions();
    target.actions.push_back({"guest takes messages", 10, TakeMessages});
    target.actions.push_back({"guest writes control", 4, WriteControl});
    target.actions.push_back({"guest writes status", 4, WriteStatus});
    target.hosts = {{"InputEnqueueMessage", 2, EnqueueAny}};
    target.hostsAcrossDestruct = true;
    target.hostsAcrossConstruct = true;
    target.logFormats = {
        "InputConstruct -> %p %d %p",
        "InputDestruct -> %p",
        "Input Device not yet started or already stopped.\n",
        "Cannot enqueue input message of length %d",
        "Cannot enqueue input message: free slot count is negative. prod = %d cons = %d\n",
        "Cannot enqueue input message: ring buffer is full. buf = %p len = %d",
    };
    target.AddFormats(PciConstructFormats());
    target.AddFormats(PciRefusalFormats());
    target.sanity = Sanity;
    return target;
}

}  // namespace

FUZZ_TARGET(MakeInputTarget);

}  // namespace fuzz
