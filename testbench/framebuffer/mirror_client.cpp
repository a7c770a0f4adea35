#include "testbench/framebuffer/mirror_client.h"

#include <cstdio>
#include <cstring>

#include "core/guest_word.h"

namespace tb {

namespace {

// The mirror as a front end knows it, in its own numbers rather than the library's constants.
constexpr uint32_t kMirrorSize = 0x11ce000;
constexpr uint32_t kMirrorMagic = 0x6F727676;  // "orvv"
constexpr size_t kReadyAt = 20;

}  // namespace

std::wstring VideoMirrorName(DWORD monitorProcessId) {
    return L"Local\\orvdevices-video-memory-" + std::to_wstring(monitorProcessId);
}

MirrorClient::~MirrorClient() {
    Close();
}

bool MirrorClient::Open(DWORD monitorProcessId, DWORD* error) {
    Close();
    const std::wstring name = VideoMirrorName(monitorProcessId);
    section_ = OpenFileMappingW(FILE_MAP_READ | FILE_MAP_WRITE, FALSE, name.c_str());
    if (section_ != nullptr) {
        view_ = MapViewOfFile(section_, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, kMirrorSize);
    }
    if (view_ == nullptr) {
        if (error != nullptr) {
            *error = GetLastError();
        }
        Close();
        return false;
    }
    return true;
}

void MirrorClient::Close() {
    if (view_ != nullptr) {
        UnmapViewOfFile(view_);
        view_ = nullptr;
    }
    if (section_ != nullptr) {
        CloseHandle(section_);
        section_ = nullptr;
    }
}

uint32_t& MirrorClient::readyWord() const {
    return *reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(view_) + kReadyAt);
}

bool MirrorClient::WaitReady(DWORD timeoutMs) const {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    while (LoadWord(readyWord()) != 1) {
        if (GetTickCount64() >= deadline) {
            return false;
        }
        Sleep(1);
    }
    return true;
}

bool MirrorClient::Take(MirrorFrame* frame) {
    const uint32_t* words = reinterpret_cast<const uint32_t*>(view_);
    uint32_t header[sizeof(VideoFrameHeader) / sizeof(uint32_t)];
    for (size_t i = 0; i < sizeof(header) / sizeof(header[0]); ++i) {
        header[i] = LoadWord(words[i]);
    }
    std::memcpy(&frame->header, header, sizeof(header));
    const uint64_t count = static_cast<uint64_t>(frame->header.pitch) * frame->lines();
    const bool fits = frame->header.magic == kMirrorMagic &&
                      static_cast<uint64_t>(frame->header.dataOffset) + count <= kMirrorSize;
    if (fits) {
        frame->pixels.assign(view() + frame->header.dataOffset,
                             view() + frame->header.dataOffset + count);
    } else {
        frame->pixels.clear();
    }
    StoreWord(readyWord(), 0);
    return fits;
}

bool SaveFrameAsBmp(const MirrorFrame& frame, const std::wstring& path) {
    const uint32_t width = frame.header.pitch / 4;
    const uint32_t height = frame.lines();
    if (width == 0 || height == 0 || frame.pixels.size() < uint64_t{frame.header.pitch} * height) {
        return false;
    }
    const uint32_t rowBytes = (width * 3 + 3) & ~3u;
    BITMAPFILEHEADER file = {};
    BITMAPINFOHEADER info = {};
    file.bfType = 0x4D42;  // "BM"
    file.bfOffBits = sizeof(file) + sizeof(info);
    file.bfSize = file.bfOffBits + rowBytes * height;
    info.biSize = sizeof(info);
    info.biWidth = static_cast<LONG>(width);
    info.biHeight = static_cast<LONG>(height);  // bottom-up rows
    info.biPlanes = 1;
    info.biBitCount = 24;
    info.biCompression = BI_RGB;
    info.biSizeImage = rowBytes * height;

    FILE* out = _wfopen(path.c_str(), L"wb");
    if (out == nullptr) {
        return false;
    }
    bool ok = std::fwrite(&file, sizeof(file), 1, out) == 1 &&
              std::fwrite(&info, sizeof(info), 1, out) == 1;
    std::vector<uint8_t> row(rowBytes, 0);
    for (uint32_t y = height; ok && y-- > 0;) {
        const uint8_t* line = frame.pixels.data() + static_cast<size_t>(y) * frame.header.pitch;
        for (uint32_t x = 0; x < width; ++x) {
            std::memcpy(&row[x * 3], line + x * 4, 3);
        }
        ok = std::fwrite(row.data(), rowBytes, 1, out) == 1;
    }
    return std::fclose(out) == 0 && ok;
}

}  // namespace tb
