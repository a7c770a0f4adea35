#include "devices/framebuffer/video_manager.h"

#include <process.h>

#include <cerrno>
#include <cstring>
#include <cwchar>

#include "core/dev_log.h"
#include "core/guest_config.h"
#include "core/guest_word.h"
#include "core/shared_object_security.h"

namespace {

constexpr size_t kReadyOffset = offsetof(VideoFrameHeader, ready);
constexpr size_t kHeaderWords = sizeof(VideoFrameHeader) / sizeof(uint32_t);

uint32_t& Word(uint8_t* base, size_t offset) {
    return *reinterpret_cast<uint32_t*>(base + offset);
}

// Set when the descriptor's text was produced, so that a missing descriptor afterwards is known
// to be the text-to-descriptor conversion failing.
thread_local bool t_descriptorTextMade;

void LogDescriptorText(const wchar_t* text) {
    t_descriptorTextMade = true;
    DevLog("descStr = %S", text);
}

}  // namespace

PSECURITY_DESCRIPTOR VideoManager::GetSharedMemorySecurityDescriptor() {
    t_descriptorTextMade = false;
    PSECURITY_DESCRIPTOR descriptor =
        BuildSharedObjectSecurityDescriptor(kVideoSectionAccess, LogDescriptorText);
    if (descriptor == nullptr && t_descriptorTextMade) {
        DevLog("Cannot convert string security descriptor: %d", static_cast<int>(GetLastError()));
    }
    return descriptor;
}

bool VideoManager::Init() {
    wchar_t name[64];
    std::swprintf(name, sizeof(name) / sizeof(name[0]), L"Local\\orvdevices-video-memory-%d",
                  static_cast<int>(GetCurrentProcessId()));
    DevLog("Using path %S for video memory", name);

    PSECURITY_DESCRIPTOR descriptor = GetSharedMemorySecurityDescriptor();
    if (descriptor == nullptr) {
        DevLog("Cannot get shared memory security descriptor");
        return false;
    }
    SECURITY_ATTRIBUTES attributes = SharedObjectSecurityAttributes(descriptor);
    HANDLE section = CreateFileMappingW(INVALID_HANDLE_VALUE, &attributes, PAGE_READWRITE, 0,
                                        kVideoBufferSize, name);
    const DWORD error = GetLastError();
    // The descriptor has done its work once the section is made, or has failed to be.
    LocalFree(descriptor);
    if (section == nullptr) {
        DevLog("Cannot create shared memory object: %d", static_cast<int>(error));
        return false;
    }

    void* view = MapViewOfFile(section, FILE_MAP_ALL_ACCESS, 0, 0, kVideoBufferSize);
    if (view == nullptr) {
        DevLog("Cannot map shared memory object: %d", static_cast<int>(GetLastError()));
        CloseHandle(section);
        return false;
    }
    mirrorSection = section;
    __atomic_store_n(&mirrorView, view, __ATOMIC_RELEASE);
    return true;
}

void VideoManager::EnableWithBuffer(void* buffer) {
    DevLog("%s -> %p", "VideoManager::EnableWithBuffer", buffer);
    // Test and store in one step: of two enables at the same moment only one starts a thread.
    void* expected = nullptr;
    if (!__atomic_compare_exchange_n(&guestBuffer, &expected, buffer, false, __ATOMIC_ACQ_REL,
                                     __ATOMIC_ACQUIRE)) {
        return;  // the copy thread runs already
    }
    HANDLE thread =
        reinterpret_cast<HANDLE>(_beginthreadex(nullptr, 0, ThreadProc, this, 0, nullptr));
    if (thread == nullptr) {
        // The guest keeps running without frames; its next enable write tries again.
        DevLog("Cannot start video manager thread, Error: %d", errno);
        __atomic_store_n(&guestBuffer, nullptr, __ATOMIC_RELEASE);
        return;
    }
    copyThread = thread;
}

void VideoManager::Shutdown() {
    __atomic_store_n(&guestBuffer, nullptr, __ATOMIC_SEQ_CST);  // the copy loop's run flag
    Sleep(kVideoShutdownSleepMs);

    // A copy thread that the host's scheduler held back past the 102 ms may still be inside a
    // pass it began before the store above: it reads the frame buffer, which the monitor frees
    // once this returns, and writes the view. One pass is one copy of at most the buffer's size
    // and one 17 ms sleep, so the wait ends as soon as the thread is let run; only then do the
    // view and the section go.
    if (copyThread != nullptr) {
        WaitForSingleObject(copyThread, INFINITE);
        CloseHandle(copyThread);
        copyThread = nullptr;
    }
    UnmapViewOfFile(__atomic_exchange_n(&mirrorView, nullptr, __ATOMIC_ACQ_REL));
    CloseHandle(mirrorSection);
    mirrorSection = nullptr;
}

int32_t VideoManager::GetWidth() const {
    return GuestConfig::Instance().GetGuestWidth();
}

int32_t VideoManager::GetHeight() const {
    return GuestConfig::Instance().GetGuestHeight();
}

int32_t VideoManager::GetDepth() const {
    return GuestConfig::Instance().GetDepth();
}

unsigned __stdcall VideoManager::ThreadProc(void* manager) {
    VideoManager& self = *static_cast<VideoManager*>(manager);
    DevLog("Starting video manager thread");
    for (void* b = __atomic_load_n(&self.guestBuffer, __ATOMIC_ACQUIRE); b != nullptr;
         b = __atomic_load_n(&self.guestBuffer, __ATOMIC_ACQUIRE)) {
        uint8_t* mirror =
            static_cast<uint8_t*>(__atomic_load_n(&self.mirrorView, __ATOMIC_ACQUIRE));
        if (mirror != nullptr) {
            self.CopyReadyFrame(static_cast<uint8_t*>(b), mirror);
        }
        Sleep(kVideoPollMs);
    }
    DevLog("Stopping video manager thread");
    return 0;
}

void VideoManager::CopyReadyFrame(uint8_t* guest, uint8_t* mirror) {
    if (LoadWord(Word(guest, offsetof(VideoFrameHeader, magic))) != kVideoFrameMagic) {
        return;
    }
    // The only hand-over with the guest: a locked exchange (a full barrier) takes a ready word
    // of 1 back to 0. Any other non-zero word is left as it is and its frame taken at every pass.
    if (__sync_val_compare_and_swap(&Word(guest, kReadyOffset), 1u, 0u) == 0) {
        return;
    }
    // The guest may rewrite its header at any moment: each field is read once, the range is
    // checked on these copies in 64 bits, and the copy uses the same copies. The count is the
    // 32-bit product of pitch and lines, as the header's words define it; only the end of the
    // range is computed without wrapping.
    const uint32_t dataOffset = LoadWord(Word(guest, offsetof(VideoFrameHeader, dataOffset)));
    const uint32_t layout = LoadWord(Word(guest, offsetof(VideoFrameHeader, layout)));
    const uint32_t pitch = LoadWord(Word(guest, offsetof(VideoFrameHeader, pitch)));
    const uint32_t lines = (layout >> kVideoLayoutLinesShift) & kVideoLayoutLinesMask;
    const uint32_t count = pitch * lines;
    if (count != 0) {
        if (static_cast<uint64_t>(dataOffset) + count > kVideoBufferSize) {
            return;  // does not fit in either buffer: nothing of it reaches the mirror
        }
        std::memcpy(mirror + dataOffset, guest + dataOffset, count);
    }
    // The header as it stands now, word by word; its ready word is normally the 0 of the
    // exchange above.
    for (size_t i = 0; i < kHeaderWords; ++i) {
        const size_t offset = i * sizeof(uint32_t);
        StoreWord(Word(mirror, offset), LoadWord(Word(guest, offset)));
    }
    // Pixel data, then header, then the ready word: a front end that sees 1 finds both complete.
    // The fence also orders the copy's streaming stores, if the runtime's memcpy made any.
    __atomic_thread_fence(__ATOMIC_SEQ_CST);
    StoreWord(Word(mirror, kReadyOffset), 1);
}
