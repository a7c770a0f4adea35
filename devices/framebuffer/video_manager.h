// The frame mirror: a named paging-file section of the frame buffer's size through which a
// front-end process on the host receives the guest's finished frames.
//
// The guest draws a frame into its frame buffer, describes it in the VideoFrameHeader at the
// buffer's start and sets the header's ready word to 1. From the guest's first enable on, a copy
// thread looks at that header every 17 ms; when it finds a ready frame it takes it (ready back to
// 0), copies the frame's pixel bytes to the same offset of the section, then the 24 header bytes,
// and last sets the section's own ready word to 1. A front end that sees that word at 1 finds the
// pixel data and the header complete.
//
// The section is "Local\orvdevices-video-memory-<monitor process id>", readable and writable by
// Local System and the machine's users.
#pragma once

#include <windows.h>

#include <cstdint>

// At offset 0 of the guest frame buffer, and in the same layout at offset 0 of the mirror. All
// little-endian 32-bit words.
struct VideoFrameHeader {
    uint32_t magic;       // kVideoFrameMagic when the header is valid
    uint32_t opaque;      // the guest's own; carried into the mirror
    uint32_t dataOffset;  // pixel data's byte offset from the buffer start, same in the mirror
    uint32_t layout;      // bits 6 to 18: number of lines; the other bits are carried as they are
    uint32_t pitch;       // bytes per line
    uint32_t ready;       // guest buffer: 1 = frame complete, 0 = taken; mirror: 1 = delivered
};
static_assert(sizeof(VideoFrameHeader) == 24, "the header is six words");

// "orvv" read as one number, first character in the most significant byte.
constexpr uint32_t kVideoFrameMagic = 0x6F727676;
constexpr uint32_t kVideoLayoutLinesShift = 6;
constexpr uint32_t kVideoLayoutLinesMask = 0x1fff;  // 13 bits: 0 to 8191 lines

// The guest frame buffer and the mirror: 4,558 pages, room for the header and a 1920 x 1080
// frame of 32-bit pixels twice over. Not a power of two.
constexpr uint32_t kVideoBufferSize = 0x11ce000;

constexpr DWORD kVideoPollMs = 17;            // about 59 looks a second
constexpr DWORD kVideoShutdownSleepMs = 102;  // six polls: the thread has left its loop

// Access to the mirror section: all standard rights and the five section rights.
constexpr DWORD kVideoSectionAccess = 0x1F001F;

class VideoManager {
  public:
    // The library's one video manager, from load to unload.
    static VideoManager& GetInstance();

    // Creates and maps the mirror section; true only when both succeed. Logs each failure.
    bool Init();
    // Records the guest frame buffer and starts the copy thread, on the first call only. Logs
    // every call.
    void EnableWithBuffer(void* buffer);
    // Stops the copy loop, waits until the copy thread has ended (it may be held back inside a
    // copy from the frame buffer), then releases the view and the section.
    void Shutdown();

    int32_t GetBufferSize() const { return static_cast<int32_t>(kVideoBufferSize); }
    // The VM's configured geometry, read from the registry at each call; -1 when absent.
    int32_t GetWidth() const;
    int32_t GetHeight() const;
    int32_t GetDepth() const;

    // The shared-object security descriptor with kVideoSectionAccess, or null. Logs its SDDL
    // text. The caller frees it with LocalFree.
    static PSECURITY_DESCRIPTOR GetSharedMemorySecurityDescriptor();

    // The copy thread's body; the argument is the VideoManager.
    static unsigned __stdcall ThreadProc(void* manager);

  private:
    // Takes a ready frame from the guest buffer, if there is one, and delivers it to the mirror.
    void CopyReadyFrame(uint8_t* guest, uint8_t* mirror);

    // The guest frame buffer; also the copy thread's run flag. Null until the first enable and
    // again from Shutdown on. Set and cleared atomically.
    void* guestBuffer = nullptr;
    HANDLE copyThread = nullptr;  // waited for and closed by Shutdown
    HANDLE mirrorSection = nullptr;
    void* mirrorView = nullptr;
};
