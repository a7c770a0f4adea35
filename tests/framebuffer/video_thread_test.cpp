// The copy thread's life where it goes wrong: a thread that cannot be started, and a thread that
// the host's scheduler holds back past the destructor's wait. Each runs in a process of its own:
// it starves the process of address space, or leaves a thread behind.
#include <windows.h>

#include <tlhelp32.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "testbench/child_process.h"
#include "tests/framebuffer/video_fixture.h"

namespace {

using namespace video_test;

// Reserves every free range of the address space down to the given size, so that no thread
// stack fits any more; smaller holes stay for the heap.
std::vector<void*> ReserveAddressSpace(size_t smallest) {
    std::vector<void*> reserved;
    for (size_t chunk = size_t{1} << 30; chunk >= smallest; chunk /= 2) {
        while (void* p = VirtualAlloc(nullptr, chunk, MEM_RESERVE, PAGE_NOACCESS)) {
            reserved.push_back(p);
        }
    }
    return reserved;
}

void Release(std::vector<void*>& reserved) {
    for (void* p : reserved) {
        VirtualFree(p, 0, MEM_RELEASE);
    }
    reserved.clear();
}

std::set<DWORD> ThreadsOfThisProcess() {
    std::set<DWORD> ids;
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    THREADENTRY32 entry = {};
    entry.dwSize = sizeof(entry);
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) {
            ids.insert(entry.th32ThreadID);
        }
    }
    CloseHandle(snapshot);
    return ids;
}

// The thread cannot be started: the line with the runtime's error number, the monitor process
// goes on, and the guest's next enable write starts the thread after all.
TEST_F(VideoDevice, ThreadStartFailureIsLoggedAndTheNextEnableTriesAgain) {
    TB_RUN_IN_CHILD(L"Android_91");

    std::vector<void*> reserved = ReserveAddressSpace(256 * 1024);
    const int status = dev->Write32(kRegEnable, 1);
    Release(reserved);
    EXPECT_EQ(0, status);
    const Lines lines = tb::LogMessages();
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(EnableLine(dev->Shared(1)), lines[0]);
    const std::string prefix = "Cannot start video manager thread, Error: ";
    ASSERT_EQ(0u, lines[1].find(prefix)) << lines[1];
    EXPECT_NE("0", lines[1].substr(prefix.size()));

    tb::LogClear();
    ASSERT_EQ(0, dev->Write32(kRegEnable, 1));
    ASSERT_TRUE(WaitUntil([] { return tb::LogHas(kStarting); }));
    Post(0x1000, LayoutOf(1), 64);
    EXPECT_TRUE(mirror.WaitReady(kWaitMs));
}

// The copy thread is held back in the middle of a copy, past the destructor's 102 ms: the
// destructor does not return while the thread can still read the frame buffer, which the monitor
// takes away once it has returned. Let go from another thread while the destructor waits, the
// thread finishes its copy into the view (a released view would fault) and leaves; the
// destructor then returns and releases the view.
TEST_F(VideoDevice, ThreadHeldBackInACopyIsWaitedForBeforeTheFrameBufferGoes) {
    TB_RUN_IN_CHILD(L"Android_92");

    const std::set<DWORD> before = ThreadsOfThisProcess();
    ASSERT_EQ(0, dev->Write32(kRegEnable, 1));
    ASSERT_TRUE(WaitUntil([] { return tb::LogHas(kStarting); }));
    std::set<DWORD> fresh;
    for (DWORD id : ThreadsOfThisProcess()) {
        if (before.count(id) == 0) {
            fresh.insert(id);
        }
    }
    ASSERT_EQ(1u, fresh.size());
    HANDLE copier = OpenThread(THREAD_SUSPEND_RESUME, FALSE, *fresh.begin());
    ASSERT_NE(nullptr, copier);

    // A whole frame buffer's copy; the thread is stopped once it has taken the frame and before
    // it has delivered it. It is tried again when the copy was too quick to be caught.
    Fill(guest() + kHeaderSize, kBufferSize - kHeaderSize, 4);
    bool caught = false;
    for (int attempt = 0; attempt < 50 && !caught; ++attempt) {
        StoreWord(MirrorWord(kReadyAt), 0);
        Post(0, LayoutOf(4558), 4096);
        ASSERT_TRUE(WaitGuestTaken());
        SuspendThread(copier);
        caught = LoadWord(MirrorWord(kReadyAt)) == 0;
        if (!caught) {
            ResumeThread(copier);
        }
    }
    ASSERT_TRUE(caught);
    ASSERT_EQ(2u, MirrorSizedViews()) << "the library's view and this test's";

    // The thread is let go 1.5 s into the destruction, well past the 102 ms.
    tb::LogClear();
    std::atomic<bool> letGo{false};
    std::thread releaser([&] {
        Sleep(1500);
        letGo = true;
        ResumeThread(copier);
    });
    const bool destroyed = tb::DestructWithin(*dev, kWaitMs);
    const bool returnedWhileHeld = !letGo;
    if (returnedWhileHeld) {
        // The monitor frees the frame buffer now: the thread, once let go, reads freed memory.
        dev->RevokeMemory();
    }
    releaser.join();
    if (returnedWhileHeld) {
        LetPassesGo();  // the thread's copy goes on
    }
    ASSERT_FALSE(returnedWhileHeld) << "the destructor returned with the copy still running";
    ASSERT_TRUE(destroyed);
    EXPECT_EQ((Lines{kStopping}), tb::LogMessages()) << "the thread had left when it returned";
    EXPECT_EQ(1u, LoadWord(MirrorWord(kReadyAt))) << "the held-back copy was delivered";
    EXPECT_EQ(0, std::memcmp(guest() + kHeaderSize, mirror.view() + kHeaderSize,
                             kBufferSize - kHeaderSize));
    EXPECT_EQ(1u, MirrorSizedViews()) << "the library's view is released";

    dev->RevokeMemory();
    LetPassesGo();  // nothing of the library touches the frame buffer any more
    CloseHandle(copier);
}

}  // namespace
