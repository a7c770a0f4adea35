// The doorbell: each command's library calls, arguments, result word and status, the connection
// table as the later commands find it, and doorbells that name no connection or find no library.
#include <windows.h>

#include <algorithm>
#include <string>

#include "testbench/child_process.h"
#include "tests/glpipe/glpipe_fixture.h"

namespace {

using namespace glpipe_test;
using gl_double::Call;

// Every connection's buffer: region 1 after its first 256 KiB for cids up to 126, region 2 in
// 4 MiB steps from cid 127.
TEST_F(GlPipeDevice, ConnectHandsTheLibraryTheCidsBufferAndItsCallbacks) {
    const struct {
        uint32_t cid;
        unsigned region;
        size_t offset;
    } cases[] = {{0, 1, 0x40000}, {126, 1, 0x1FC0000}, {127, 2, 0}, {134, 2, 0x1C00000}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cid);
        gl.Reset();
        StoreWord(block(c.cid).value, 0x1234);
        EXPECT_EQ(0, Ring(c.cid, kConnect));
        EXPECT_EQ(kSucceeded, block(c.cid).result);
        EXPECT_EQ(0x1234u, block(c.cid).value) << "connect leaves the value word";
        EXPECT_EQ(0xFFFFFFFFu, block(c.cid).reserved);
        const std::vector<Call> calls = gl.Calls();
        ASSERT_EQ(3u, calls.size());
        EXPECT_EQ(Fn::kServerUpdateStats, calls[0].fn);
        EXPECT_EQ(Fn::kSocketCreate, calls[1].fn);
        EXPECT_EQ(static_cast<void*>(dev->Shared(c.region) + c.offset), calls[1].buffer);
        EXPECT_EQ(c.cid, calls[1].cid);
        EXPECT_NE(nullptr, calls[1].raise);  // the interrupt tests call them
        EXPECT_NE(nullptr, calls[1].closed);
        EXPECT_NE(nullptr, calls[1].handle);
        EXPECT_EQ(Fn::kRendererHandleConnection, calls[2].fn);
        EXPECT_EQ(calls[1].handle, calls[2].handle);
    }
}

TEST_F(GlPipeDevice, TransferPassesHandleAndValueAndTheLibraryAnswersThroughTheWord) {
    void* handle = Connect(7);
    ASSERT_NE(nullptr, handle);
    for (uint32_t command : {kTransfer, kTransferToo}) {
        SCOPED_TRACE(command);
        gl.Reset();
        gl.SetTransferReply(true, 0xBEEF0000u + command);
        StoreWord(block(7).value, 4096);
        StoreWord(block(7).result, 0x55);
        EXPECT_EQ(0, Ring(7, command));
        const std::vector<Call> calls = gl.Calls();
        ASSERT_EQ(2u, calls.size());
        EXPECT_EQ(Fn::kSocketIpcReadWrite, calls[1].fn);
        EXPECT_EQ(handle, calls[1].handle);
        EXPECT_EQ(4096u, calls[1].value);
        EXPECT_EQ(&block(7).value, calls[1].valueWord);
        EXPECT_EQ(0xBEEF0000u + command, block(7).value);
        EXPECT_EQ(kSucceeded, block(7).result);
    }
}

TEST_F(GlPipeDevice, TransferWithoutConnectionHandsTheLibraryANullHandle) {
    EXPECT_EQ(0, Ring(8, kTransfer));
    const std::vector<Call> calls = gl.Calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(Fn::kSocketIpcReadWrite, calls[1].fn);
    EXPECT_EQ(nullptr, calls[1].handle);
    EXPECT_EQ(kSucceeded, block(8).result);
}

TEST_F(GlPipeDevice, DisconnectEndsTheConnectionOnce) {
    void* handle = Connect(12);
    EXPECT_EQ(0, Ring(12, kDisconnect));
    EXPECT_EQ(kSucceeded, block(12).result);
    std::vector<Call> calls = gl.Calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(Fn::kSocketIpcDisconnect, calls[1].fn);
    EXPECT_EQ(handle, calls[1].handle);

    gl.Reset();
    EXPECT_EQ(0, Ring(12, kDisconnect));
    EXPECT_EQ(kFailed, block(12).result) << "no connection any more";
    EXPECT_EQ(std::vector<Fn>{Fn::kServerUpdateStats}, gl.CalledFns());
}

TEST_F(GlPipeDevice, DisconnectOfACidNeverConnectedFails) {
    EXPECT_EQ(0, Ring(20, kDisconnect));
    EXPECT_EQ(kFailed, block(20).result);
    EXPECT_EQ(std::vector<Fn>{Fn::kServerUpdateStats}, gl.CalledFns());
}

TEST_F(GlPipeDevice, SocketClosedByTheLibraryLeavesNothingToDisconnect) {
    Connect(30);
    const uint32_t ticket = gl.StartClose(30);
    ASSERT_NE(0u, ticket);
    ASSERT_TRUE(gl.Wait(ticket, kWaitMs));
    EXPECT_TRUE(gl.Calls().empty()) << "the callback calls nothing of the library";
    EXPECT_TRUE(tb::LogMessages().empty());

    EXPECT_EQ(0, Ring(30, kDisconnect));
    EXPECT_EQ(kFailed, block(30).result);
    EXPECT_EQ(std::vector<Fn>{Fn::kServerUpdateStats}, gl.CalledFns());
}

// The library's connection table, found in its writable sections through the handles of one
// connection per cid: the 135 pointers that hold exactly those handles in cid order. Null when no
// such array, or more than one, is there.
void** FindConnectionTable(const std::vector<void*>& handles) {
    uint8_t* base = reinterpret_cast<uint8_t*>(tb::Library::Get().module());
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    void** found = nullptr;
    int matches = 0;
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        if ((section->Characteristics & IMAGE_SCN_MEM_WRITE) == 0 ||
            section->Misc.VirtualSize < handles.size() * sizeof(void*)) {
            continue;
        }
        void** words = reinterpret_cast<void**>(base + section->VirtualAddress);
        const size_t count = section->Misc.VirtualSize / sizeof(void*);
        for (size_t at = 0; at + handles.size() <= count; ++at) {
            if (std::equal(handles.begin(), handles.end(), words + at)) {
                found = words + at;
                ++matches;
            }
        }
    }
    return matches == 1 ? found : nullptr;
}

bool Writable(const void* address) {
    MEMORY_BASIC_INFORMATION info{};
    return VirtualQuery(address, &info, sizeof(info)) == sizeof(info) && info.State == MEM_COMMIT &&
           (info.Protect & (PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE)) != 0;
}

// PgaIpcSocketClosed for a cid past the table: neither the table nor the words on either side of
// it change. Every cid is connected, so that the table can be found; the words beside it hold a
// mark for the moment of the callbacks, so that a store of null there shows.
TEST_F(GlPipeDevice, SocketClosedForACidPastTheTableTouchesNothingBesideIt) {
    struct Disconnected {  // the later tests find no connection left
        ~Disconnected() {
            for (uint32_t cid = 0; cid < 135; ++cid) {
                glpipe_test::Ring(dev, cid, kDisconnect);
            }
        }
        tb::Device& dev;
    } disconnected{*dev};
    std::vector<void*> handles;
    for (uint32_t cid = 0; cid < 135; ++cid) {
        handles.push_back(Connect(cid));
    }
    void** table = FindConnectionTable(handles);
    ASSERT_NE(nullptr, table) << "the table of the 135 connections";
    void** const beside[] = {table - 1, table + 135};
    for (void** word : beside) {
        ASSERT_TRUE(Writable(word)) << word;
    }

    void* const mark = reinterpret_cast<void*>(static_cast<uintptr_t>(0x5A5A5A5Au));
    void* const saved[] = {*beside[0], *beside[1]};
    *beside[0] = *beside[1] = mark;
    for (uint32_t cid : {135u, 0xFFFFFFFFu}) {
        const uint32_t ticket = gl.StartClose(cid);
        EXPECT_NE(0u, ticket);
        EXPECT_TRUE(gl.Wait(ticket, kWaitMs));
    }
    void* const after[] = {*beside[0], *beside[1]};
    *beside[0] = saved[0];
    *beside[1] = saved[1];
    EXPECT_EQ(mark, after[0]) << "the word before the table";
    EXPECT_EQ(mark, after[1]) << "the word after the table";
    EXPECT_EQ(handles, std::vector<void*>(table, table + 135));

    // The last cid's entry, next to the word after the table, is the one cid 134 clears.
    const uint32_t ticket = gl.StartClose(134);
    EXPECT_NE(0u, ticket);
    EXPECT_TRUE(gl.Wait(ticket, kWaitMs));
    EXPECT_EQ(nullptr, table[134]);
    EXPECT_EQ(handles[133], table[133]);
    EXPECT_TRUE(gl.Calls().empty()) << "the callback calls nothing of the library";
    EXPECT_TRUE(tb::LogMessages().empty());
}

TEST_F(GlPipeDevice, ConnectRefusedBySocketCreateFailsAndKeepsTheEntry) {
    void* handle = Connect(40);
    gl.SetCreateNull(true);
    EXPECT_EQ(-2, Ring(40, kConnect));
    EXPECT_EQ(kFailed, block(40).result);
    EXPECT_EQ((std::vector<Fn>{Fn::kServerUpdateStats, Fn::kSocketCreate}), gl.CalledFns());

    gl.Reset();
    EXPECT_EQ(0, Ring(40, kDisconnect));
    const std::vector<Call> calls = gl.Calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(handle, calls[1].handle) << "the earlier connection is still there";
}

TEST_F(GlPipeDevice, ConnectRefusedByTheRendererGivesTheHandleBack) {
    gl.SetConnectionResult(5);
    EXPECT_EQ(-2, Ring(41, kConnect));
    EXPECT_EQ(kFailed, block(41).result);
    const std::vector<Call> calls = gl.Calls();
    ASSERT_EQ(4u, calls.size());
    EXPECT_EQ(Fn::kSocketDestroy, calls[3].fn);
    EXPECT_EQ(calls[1].handle, calls[3].handle);

    gl.Reset();
    EXPECT_EQ(0, Ring(41, kDisconnect));
    EXPECT_EQ(kFailed, block(41).result) << "the table entry stayed empty";
}

TEST_F(GlPipeDevice, ConnectWhileConnectedReplacesTheHandleWithoutDisconnecting) {
    void* first = Connect(50);
    void* second = Connect(50);
    EXPECT_NE(first, second);
    EXPECT_EQ(0, Ring(50, kDisconnect));
    const std::vector<Call> calls = gl.Calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(second, calls[1].handle);
}

// The block keeps every word, the result word included: it holds a value here that no command
// of the device writes.
TEST_F(GlPipeDevice, UnknownCommandIsLoggedAndLeavesTheBlock) {
    StoreWord(block(9).value, 0x1234);
    StoreWord(block(9).result, 0x55AA55AAu);
    StoreWord(block(9).reserved, 0x77);
    EXPECT_EQ(0, Ring(9, 7));
    EXPECT_EQ(Lines{tb::Format("%s: Unknown command %d for cid %d", "PgaIpcMMIOWrite", 7, 9)},
              tb::LogMessages());
    EXPECT_EQ(7u, block(9).command);
    EXPECT_EQ(0x1234u, block(9).value);
    EXPECT_EQ(0x55AA55AAu, block(9).result);
    EXPECT_EQ(0x77u, block(9).reserved);
    EXPECT_EQ(std::vector<Fn>{Fn::kServerUpdateStats}, gl.CalledFns());
}

// The command word is read once, after the statistics call: what the word holds then is what is
// carried out.
TEST_F(GlPipeDevice, CommandWordIsReadAfterTheStatistics) {
    Connect(11);
    gl.SetStatsStore(&block(11).command, kTransfer);
    EXPECT_EQ(0, Ring(11, 7));
    EXPECT_EQ((std::vector<Fn>{Fn::kServerUpdateStats, Fn::kSocketIpcReadWrite}), gl.CalledFns());
    EXPECT_TRUE(tb::LogMessages().empty());
}

TEST_F(GlPipeDevice, DoorbellForACidAbove134TouchesNothing) {
    for (uint32_t cid : {135u, 0x10000u, 0xFFFFFFFFu}) {
        SCOPED_TRACE(cid);
        tb::LogClear();
        EXPECT_EQ(-2, dev->Write32(kRegDoorbell, cid));
        EXPECT_EQ(Lines{tb::Format("%s: No connection id %u", "PgaIpcMMIOWrite", cid)},
                  tb::LogMessages());
    }
    EXPECT_TRUE(gl.Calls().empty()) << "not even the statistics";
    EXPECT_EQ(0xFFFFFFFFu, irqCid()) << "the word after the last block is untouched";
}

// With GlMode 0 no entry point is called, even those an earlier device of the process bound.
TEST(GlPipeSoftGl, DoorbellsCallNoEntryPoint) {
    UseFullDoubles();
    {
        Construction bound;
        bound.SetMode(1);
        ASSERT_EQ(0, bound.Build().constructStatus());
    }
    const gl_double::GlDouble gl(L"RU-Revizi-Devudu.dll");
    ASSERT_TRUE(gl.loaded());
    Construction built;
    built.SetMode(0);
    tb::Device& dev = built.Build();
    ASSERT_EQ(0, dev.constructStatus());
    gl.Reset();

    const struct {
        uint32_t command;
        int status;
        uint32_t result;
    } cases[] = {{kConnect, -2, kFailed},
                 {kDisconnect, 0, kFailed},
                 {kTransfer, 0, kFailed},
                 {kTransferToo, 0, kFailed},
                 {7, 0, 0xFFFFFFFF}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command);
        EXPECT_EQ(c.status, Ring(dev, 60, c.command));
        EXPECT_EQ(c.result, BlockOf(dev, 60).result);
        EXPECT_EQ(0xFFFFFFFFu, BlockOf(dev, 60).value);
    }
    EXPECT_TRUE(gl.Calls().empty());
}

}  // namespace
