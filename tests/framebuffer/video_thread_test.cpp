// The copy thread's life where it goes wrong: a thread that cannot be started, a thread that the
// host's scheduler holds back past the destructor's wait, and a guest that rewrites its header
// between the thread's reads. Each runs in a process of its own: it starves the process of
// address space, leaves a thread behind, or sets a processor watchpoint on the copy thread.
#include <windows.h>

#include <atomic>
#include <set>
#include <thread>
#include <vector>

#include "testbench/child_process.h"
#include "testbench/processes.h"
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

// The guest's first enable, and the one thread it started, opened to be suspended and to have
// its context changed.
void EnableAndFindTheCopyThread(tb::Device& dev, HANDLE* copier) {
    const std::set<DWORD> before = tb::ThreadsOfThisProcess();
    ASSERT_EQ(0, dev.Write32(kRegEnable, 1));
    ASSERT_TRUE(WaitUntil([] { return tb::LogHas(kStarting); }));
    std::set<DWORD> fresh;
    for (DWORD id : tb::ThreadsOfThisProcess()) {
        if (before.count(id) == 0) {
            fresh.insert(id);
        }
    }
    ASSERT_EQ(1u, fresh.size());
    *copier = OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE,
                         *fresh.begin());
    ASSERT_NE(nullptr, *copier);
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

    HANDLE copier = nullptr;
    ASSERT_NO_FATAL_FAILURE(EnableAndFindTheCopyThread(*dev, &copier));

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

// A thread's first access of a word, caught by a processor watchpoint on that word: the thread
// is held right after that access until the test lets it go. Later accesses pass.
class FirstAccessHold {
  public:
    static FirstAccessHold* active;
    FirstAccessHold(HANDLE thread, void* word) : thaccessed_(thread) {
        handler_ = AddVectoredExceptionHandler(1, Caught);
        active = this;
        CONTEXT context = {};
        context.ContextFlags = CONTEXT_DEBUG_REGISTERS;
        SuspendThread(thaccessed_);
        armed_ = GetThreadContext(thaccessed_, &context) != 0;
        context.Dr0 = reinterpret_cast<DWORD>(word);
        context.Dr7 = 1 | 3u << 16 | 3u << 18;  // breakpoint 0 on: any access of 4 bytes
        armed_ = armed_ && SetThreadContext(thaccessed_, &context) != 0;
        ResumeThread(thaccessed_);
    }
    // Only once the watched thread has ended: a watchpoint with no handler ends the process.
    ~FirstAccessHold() {
        RemoveVectoredExceptionHandler(handler_);
        active = nullptr;
        CloseHandle(accessed_);
        CloseHandle(letGo_);
    }
    bool armed() const { return armed_; }
    bool WaitAccessed() const { return WaitForSingleObject(accessed_, kWaitMs) == WAIT_OBJECT_0; }
    void LetGo() const { SetEvent(letGo_); }

  private:
    static LONG CALLBACK Caught(EXCEPTION_POINTERS* e) {
        FirstAccessHold* self = active;
        if (self == nullptr || e->ExceptionRecord->ExceptionCode != EXCEPTION_SINGLE_STEP ||
            (e->ContextRecord->Dr6 & 1) == 0) {
            return EXCEPTION_CONTINUE_SEARCH;
        }
        e->ContextRecord->Dr6 = 0;
        if (InterlockedIncrement(&self->accesses_) == 1) {
            SetEvent(self->accessed_);
            WaitForSingleObject(self->letGo_, kWaitMs);
        }
        return EXCEPTION_CONTINUE_EXECUTION;
    }
    HANDLE thaccessed_;
    void* handler_ = nullptr;
    bool armed_ = false;
    volatile long accesses_ = 0;
    HANDLE accessed_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    HANDLE letGo_ = CreateEventW(nullptr, TRUE, FALSE, nullptr);
};
FirstAccessHold* FirstAccessHold::active = nullptr;

// The guest rewrites its data offset, to one whose range runs past the end, right after the
// thread has read it: the copy uses the offset it read and checked, never the new one (whose
// range would reach the guard page after the frame buffer).
TEST_F(VideoDevice, DataOffsetIsReadOnceForTheCheckAndTheCopy) {
    TB_RUN_IN_CHILD(L"Android_93");

    HANDLE copier = nullptr;
    ASSERT_NO_FATAL_FAILURE(EnableAndFindTheCopyThread(*dev, &copier));
    constexpr uint32_t kFits = kBufferSize - 8192;
    Fill(guest() + kFits, 8192, 5);
    {
        FirstAccessHold watch(copier, &GuestWord(kDataOffsetAt));
        ASSERT_TRUE(watch.armed());
        Post(kFits, LayoutOf(2), 4096);
        ASSERT_TRUE(watch.WaitAccessed());
        StoreWord(GuestWord(kDataOffsetAt), kBufferSize);
        watch.LetGo();
        ASSERT_TRUE(mirror.WaitReady(kWaitMs));
        EXPECT_EQ(0, std::memcmp(guest() + kFits, mirror.view() + kFits, 8192));
        EXPECT_TRUE(AllZero(mirror.view(), kHeaderSize, kFits));
        EXPECT_EQ(kBufferSize, MirrorWord(kDataOffsetAt)) << "the header as it stood after";
        EXPECT_TRUE(tb::DestructWithin(*dev, kWaitMs));
    }
    CloseHandle(copier);
}

// The word of the library's image that holds the value, when exactly one does; else null.
uint32_t* TheImageWordHolding(const void* value) {
    uint8_t* base = reinterpret_cast<uint8_t*>(tb::Library::Get().module());
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(
        base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    uint32_t* found = nullptr;
    int matches = 0;
    for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        if ((section->Characteristics & IMAGE_SCN_MEM_WRITE) == 0) {
            continue;
        }
        uint32_t* words = reinterpret_cast<uint32_t*>(base + section->VirtualAddress);
        for (size_t w = 0; w < section->Misc.VirtualSize / 4; ++w) {
            if (words[w] == reinterpret_cast<uint32_t>(value)) {
                found = &words[w];
                ++matches;
            }
        }
    }
    return matches == 1 ? found : nullptr;
}

// Two first enables, the first held by a watchpoint right after its first access of the video
// manager's buffer word (its test of the word), the second made meanwhile: the second finds the
// word set and starts no thread, because the first made its test and its store in one step.
TEST_F(VideoDevice, FirstEnableTestsAndTakesTheBufferInOneStep) {
    TB_RUN_IN_CHILD(L"Android_94");

    // The manager's buffer word: the one word of the library's image holding the frame buffer's
    // address once the guest has enabled. The device is then destroyed, which clears it.
    ASSERT_EQ(0, dev->Write32(kRegEnable, 1));
    ASSERT_TRUE(WaitUntil([] { return tb::LogHas(kStarting); }));
    uint32_t* bufferWord = TheImageWordHolding(guest());
    ASSERT_NE(nullptr, bufferWord);
    ASSERT_TRUE(tb::DestructWithin(*dev, kWaitMs));
    ASSERT_EQ(0u, LoadWord(*bufferWord));

    tb::Monitor second;
    tb::Device& dev2 = second.ConstructAndPlace("orvvideo");
    ASSERT_EQ(0, dev2.constructStatus());
    tb::LogClear();
    HANDLE go = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    std::atomic<DWORD> firstId{0};
    std::thread first([&] {
        firstId = GetCurrentThreadId();
        WaitForSingleObject(go, kWaitMs);
        EXPECT_EQ(0, dev2.Write32(kRegEnable, 1));
    });
    ASSERT_TRUE(WaitUntil([&] { return firstId != 0; }));
    HANDLE firstThread =
        OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_SET_CONTEXT, FALSE, firstId);
    if (firstThread == nullptr) {
        SetEvent(go);
        first.join();
        FAIL() << "the enabling thread cannot be opened: " << GetLastError();
    }
    {
        FirstAccessHold hold(firstThread, bufferWord);
        ASSERT_TRUE(hold.armed());
        SetEvent(go);
        const bool held = hold.WaitAccessed();
        if (held) {
            EXPECT_EQ(0, dev2.Write32(kRegEnable, 1));
        }
        hold.LetGo();
        first.join();
        ASSERT_TRUE(held);
    }
    ASSERT_TRUE(WaitUntil([] { return tb::LogHas(kStarting); }));
    LetPassesGo();
    EXPECT_EQ(1u, tb::LogCount(kStarting));
    EXPECT_TRUE(tb::DestructWithin(dev2, kWaitMs));
    EXPECT_EQ(1u, tb::LogCount(kStopping));
    CloseHandle(firstThread);
    CloseHandle(go);
}

}  // namespace
