// A guest GL pipe driver in a few lines, over the rendering library's double: the guest connects
// a cid, runs a transfer that the library answers through the block's value word, takes an
// acknowledged interrupt that the library raises from a thread of its own, and disconnects.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "core/guest_word.h"
#include "devices/glpipe/pgaipc_device.h"
#include "testbench/demo_scenarios.h"
#include "testbench/dll_directory.h"
#include "testbench/glpipe/gl_double_api.h"

namespace demo {

namespace {

constexpr uint32_t kCid = 3;
constexpr DWORD kWaitMs = 5000;  // how long the guest waits for the line, the host for the raise

// The double's folder is added before the monitor constructs the devices: the demo runs in the
// build directory, which holds no rendering library of its own.
const bool g_doubleFolderAdded = tb::UseDllDirectory(gl_double::kFull);

const char* Outcome(uint32_t result) {
    return result == kPgaResultSuccess ? "success" : "failure";
}

// Fills the block's command word and rings the doorbell, as the guest's driver does.
int Ring(tb::Device& device, uint32_t command) {
    PgaIpcCommand& block = reinterpret_cast<PgaIpcCommand*>(device.Shared(1))[kCid];
    StoreWord(block.command, command);
    return device.Write32(kPgaRegDoorbell, kCid);
}

}  // namespace

void GlPipe(tb::Monitor&, tb::Device& device) {
    const gl_double::GlDouble gl(L"RU-Revizi-Devudu.dll");
    if (!g_doubleFolderAdded || !gl.loaded()) {
        std::printf("== glpipe: the rendering library's double is not loaded\n");
        return;
    }
    PgaIpcCommand& block = reinterpret_cast<PgaIpcCommand*>(device.Shared(1))[kCid];

    std::printf("== guest GL pipe driver: connect cid %u\n", kCid);
    int status = Ring(device, kPgaCmdConnect);
    Seen().glConnected = status == 0 && LoadWord(block.result) == kPgaResultSuccess;
    std::printf("   doorbell status %d, result %s\n", status, Outcome(LoadWord(block.result)));

    // The guest's request lies in the cid's buffer; the value word says how long it is.
    char* buffer = reinterpret_cast<char*>(device.Shared(1)) + (kCid + 1) * kPgaSmallBufferSize;
    const char request[] = "glClear(GL_COLOR_BUFFER_BIT)";
    std::memcpy(buffer, request, sizeof(request));
    StoreWord(block.value, sizeof(request));
    gl.SetTransferReply(true, 64);  // the library's answer: 64 bytes back
    std::printf("== transfer of %u bytes: \"%s\"\n", static_cast<unsigned>(sizeof(request)),
                request);
    status = Ring(device, kPgaCmdTransfer);
    if (status == 0 && LoadWord(block.result) == kPgaResultSuccess) {
        Seen().glTransferAnswer = LoadWord(block.value);
    }
    std::printf("   doorbell status %d, result %s, the library answered value %u\n", status,
                Outcome(LoadWord(block.result)), LoadWord(block.value));

    std::printf("== the library raises an interrupt for cid %u from its own thread\n", kCid);
    std::fflush(stdout);
    const uint32_t ticket = gl.StartRaise(kCid);
    if (ticket != 0 && device.WaitIrqLevel(1, kWaitMs)) {
        const uint32_t irqCid =
            LoadWord(*reinterpret_cast<const uint32_t*>(device.Shared(1) + kPgaIrqCidOffset));
        std::printf("   guest: line high, irqCid %u; the library's thread still waits: %s\n",
                    irqCid, gl.Wait(ticket, 0) ? "no" : "yes");
        device.Write32(kPgaRegAck, 0);
        const bool returned = gl.Wait(ticket, kWaitMs);
        Seen().glInterruptAcked = irqCid == kCid && returned;
        std::printf("   guest: acknowledged; line %d; the raise returned: %s\n", device.irqLevel(),
                    returned ? "yes" : "no");
    } else {
        std::printf("   the line was not raised\n");
    }

    std::printf("== disconnect cid %u\n", kCid);
    status = Ring(device, kPgaCmdDisconnect);
    std::printf("   doorbell status %d, result %s; %u calls reached the library\n", status,
                Outcome(LoadWord(block.result)), static_cast<unsigned>(gl.Calls().size()));
    std::fflush(stdout);
}

}  // namespace demo
