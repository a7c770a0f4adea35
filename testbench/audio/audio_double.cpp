// A double of the audio back end: it records what the device hands it and does nothing else.
// Built in variants that lack one of the two entry points (CMakeLists.txt).
#include <windows.h>

#include <cstdint>
#include <cstring>
#include <cwchar>
#include <vector>

#include "testbench/audio/audio_double.h"

#define AUDIO_DOUBLE_API extern "C" __declspec(dllexport)

namespace {

struct Record {
    void* area;
    std::vector<uint8_t> bytes;
};

// Calls may come from several monitor threads at once.
class Journal {
  public:
    Journal() { InitializeCriticalSection(&lock_); }
    ~Journal() { DeleteCriticalSection(&lock_); }

    void Add(void* area) {
        Record record{area, std::vector<uint8_t>(audio_double::kCommandAreaSize)};
        if (area != nullptr) {
            std::memcpy(record.bytes.data(), area, record.bytes.size());
        }
        EnterCriticalSection(&lock_);
        records_.push_back(std::move(record));
        LeaveCriticalSection(&lock_);
    }
    bool Get(uint32_t index, void** area, uint8_t* bytes) {
        EnterCriticalSection(&lock_);
        const bool found = index < records_.size();
        if (found) {
            if (area != nullptr) {
                *area = records_[index].area;
            }
            if (bytes != nullptr) {
                std::memcpy(bytes, records_[index].bytes.data(), records_[index].bytes.size());
            }
        }
        LeaveCriticalSection(&lock_);
        return found;
    }
    uint32_t Count() {
        EnterCriticalSection(&lock_);
        const uint32_t count = static_cast<uint32_t>(records_.size());
        LeaveCriticalSection(&lock_);
        return count;
    }
    void Clear() {
        EnterCriticalSection(&lock_);
        records_.clear();
        LeaveCriticalSection(&lock_);
    }

  private:
    CRITICAL_SECTION lock_;
    std::vector<Record> records_;
};

Journal g_journal;
volatile LONG g_initCalls;

#ifdef AUDIO_DOUBLE_HAS_INIT
int InitResult() {
    wchar_t text[16];
    const DWORD n = GetEnvironmentVariableW(audio_double::kInitResultVar, text, 16);
    return n == 0 || n >= 16 ? 0 : static_cast<int>(std::wcstol(text, nullptr, 10));
}
#endif

}  // namespace

#ifdef AUDIO_DOUBLE_HAS_INIT
AUDIO_DOUBLE_API int32_t __cdecl AudioInitCmdHandler(void) {
    InterlockedIncrement(&g_initCalls);
    return InitResult();
}
#endif

#ifdef AUDIO_DOUBLE_HAS_QUEUE
AUDIO_DOUBLE_API int32_t __cdecl AudioQueueCommand(void* commandArea) {
    g_journal.Add(commandArea);
    return 0;
}
#endif

AUDIO_DOUBLE_API uint32_t __cdecl AudioDoubleInitCalls(void) {
    return static_cast<uint32_t>(g_initCalls);
}

AUDIO_DOUBLE_API uint32_t __cdecl AudioDoubleQueueCalls(void) {
    return g_journal.Count();
}

AUDIO_DOUBLE_API int __cdecl AudioDoubleQueueCall(uint32_t index, void** area, uint8_t* bytes) {
    return g_journal.Get(index, area, bytes) ? 1 : 0;
}

AUDIO_DOUBLE_API void __cdecl AudioDoubleClear(void) {
    g_journal.Clear();
    InterlockedExchange(&g_initCalls, 0);
}
