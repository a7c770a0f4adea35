// The whole road, through a real front-end process: it opens the mirror by name with this
// process's id, waits for each delivered frame and saves it as a BMP whose pixels are the
// guest's.
#include <windows.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "testbench/framebuffer/frontend_process.h"
#include "tests/framebuffer/video_fixture.h"

namespace {

using namespace video_test;

// Three bytes a pixel make 15, so each row needs a padding byte; a width divisible by 4 would
// leave the padding untested.
constexpr uint32_t kWidth = 5;  // 15 bytes a BMP row, padded to 16
constexpr uint32_t kHeight = 3;
constexpr uint32_t kPitch = kWidth * 4;
constexpr uint32_t kDataOffset = 0x3000;

// Each channel must fit its byte: frame up to 3, x up to 5, y up to 3. Frame 2 at x 4, y 2 gives
// 0x80C8A0.
uint32_t PixelOf(unsigned frame, uint32_t x, uint32_t y) {
    return (frame * 0x40u) << 16 | (x * 50u) << 8 | (y * 80u);  // red, green, blue
}

// A file that can't be opened yields an empty vector, which the size check turns into a failure
// before any byte is indexed.
std::vector<uint8_t> ReadFile(const std::wstring& path) {
    std::ifstream in(std::string(path.begin(), path.end()), std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(in),
                                std::istreambuf_iterator<char>());
}

// The top byte is widened to unsigned first, since as an int its shift by 24 could reach the sign
// bit.
uint32_t Le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

TEST_F(VideoDevice, FrontEndProcessReceivesEachFrameAndSavesItsPixels) {
    wchar_t directory[MAX_PATH];
    GetTempPathW(MAX_PATH, directory);
    const std::wstring prefix =
        std::wstring(directory) + L"orv-frontend-test-" + std::to_wstring(GetCurrentProcessId());
    const std::wstring ackName =
        L"Local\\orv-frontend-test-ack-" + std::to_wstring(GetCurrentProcessId());
    // Auto-reset: each successful wait uses up one signal, so frame 1's can't satisfy the wait for
    // frame 2.
    HANDLE saved = CreateEventW(nullptr, FALSE, FALSE, ackName.c_str());
    ASSERT_NE(nullptr, saved);
    tb::FrontEndProcess frontEnd;
    ASSERT_TRUE(frontEnd.Start(prefix, 2, kWaitMs, ackName));

    Enable();
    uint32_t* pixels = reinterpret_cast<uint32_t*>(guest() + kDataOffset);
    for (unsigned frame = 1; frame <= 2; ++frame) {
        for (uint32_t y = 0; y < kHeight; ++y) {
            for (uint32_t x = 0; x < kWidth; ++x) {
                pixels[y * kWidth + x] = PixelOf(frame, x, y);
            }
        }
        Post(kDataOffset, LayoutOf(kHeight), kPitch, 1, kMagic, frame);
        // The next round overwrites the same pixels, so it must not begin before this frame is
        // saved.
        ASSERT_EQ(WAIT_OBJECT_0, WaitForSingleObject(saved, kWaitMs)) << "frame " << frame;
    }
    EXPECT_EQ(0, frontEnd.Wait(kWaitMs));
    CloseHandle(saved);

    for (unsigned frame = 1; frame <= 2; ++frame) {
        SCOPED_TRACE(frame);
        const std::wstring path = prefix + L"-" + std::to_wstring(frame) + L".bmp";
        const std::vector<uint8_t> bmp = ReadFile(path);
        // Deleted before the checks, as a failed ASSERT leaves the test at once.
        DeleteFileW(path.c_str());
        // 14 bytes of file header and 40 of info header, then 3 rows of 16: 102 in all.
        ASSERT_EQ(54u + 16u * kHeight, bmp.size());
        EXPECT_EQ('B', bmp[0]);
        EXPECT_EQ('M', bmp[1]);
        EXPECT_EQ(54u, Le32(bmp, 10));
        EXPECT_EQ(kWidth, Le32(bmp, 18));
        EXPECT_EQ(kHeight, Le32(bmp, 22)) << "bottom-up rows";
        EXPECT_EQ(24u, bmp[28]);
        for (uint32_t y = 0; y < kHeight; ++y) {
            // The file's first row is the image's last: y 2 starts at 54, y 0 at 86.
            const size_t row = 54 + 16 * (kHeight - 1 - y);
            for (uint32_t x = 0; x < kWidth; ++x) {
                const uint32_t p = PixelOf(frame, x, y);
                // A 24-bit BMP stores blue, green, red.
                EXPECT_EQ(p & 0xff, bmp[row + 3 * x]) << x << "," << y;
                EXPECT_EQ((p >> 8) & 0xff, bmp[row + 3 * x + 1]) << x << "," << y;
                EXPECT_EQ((p >> 16) & 0xff, bmp[row + 3 * x + 2]) << x << "," << y;
            }
        }
    }
}

}  // namespace
