// The one construction failure the monitor cannot inject: the acknowledge event cannot be made.
// The library's import of CreateEventW is pointed at a stub that fails, in a process of its own
// where no GL pipe device made the event before.
#include <windows.h>

#include <cstring>

#include "testbench/child_process.h"
#include "tests/glpipe/glpipe_fixture.h"

namespace {

using namespace glpipe_test;

DWORD g_failWith;

HANDLE WINAPI FailingCreateEventW(LPSECURITY_ATTRIBUTES, BOOL, BOOL, LPCWSTR) {
    SetLastError(g_failWith);
    return nullptr;
}

// The slot of the module's import address table that holds a function of kernel32, or null.
void** ImportSlot(HMODULE module, const char* function) {
    uint8_t* base = reinterpret_cast<uint8_t*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& imports =
        nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* d = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
         d->Name != 0; ++d) {
        if (_stricmp(reinterpret_cast<const char*>(base + d->Name), "kernel32.dll") != 0 ||
            d->OriginalFirstThunk == 0) {
            continue;
        }
        auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + d->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + d->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) {
                continue;
            }
            const auto* byName =
                reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), function) == 0) {
                return reinterpret_cast<void**>(&slots->u1.Function);
            }
        }
    }
    return nullptr;
}

// While it lives, every CreateEventW of the library fails with the error code.
class CreateEventFails {
  public:
    explicit CreateEventFails(DWORD error)
        : slot_(ImportSlot(tb::Library::Get().module(), "CreateEventW")) {
        g_failWith = error;
        if (slot_ != nullptr) {
            original_ = Swap(reinterpret_cast<void*>(FailingCreateEventW));
        }
    }
    ~CreateEventFails() {
        if (slot_ != nullptr) {
            Swap(original_);
        }
    }
    CreateEventFails(const CreateEventFails&) = delete;
    CreateEventFails& operator=(const CreateEventFails&) = delete;
    bool armed() const { return slot_ != nullptr; }

  private:
    void* Swap(void* replacement) {
        DWORD protection = 0;
        VirtualProtect(slot_, sizeof(*slot_), PAGE_READWRITE, &protection);
        void* previous = *slot_;
        *slot_ = replacement;
        VirtualProtect(slot_, sizeof(*slot_), protection, &protection);
        return previous;
    }

    void** slot_;
    void* original_ = nullptr;
};

TEST(GlPipeConstruction, EventThatCannotBeMadeFailsBeforeAnythingIsRegistered) {
    TB_RUN_IN_CHILD(tb::VmName());
    UseFullDoubles();
    Construction built;
    built.SetMode(1);
    built.monitor.Register();
    tb::LogClear();
    int status = 0;
    tb::Device* dev = nullptr;
    {
        const CreateEventFails failing(ERROR_NOT_ENOUGH_MEMORY);
        ASSERT_TRUE(failing.armed());
        dev = &built.monitor.Construct("orvpgaipc");
        status = dev->constructStatus();
    }
    EXPECT_EQ(-8, status);
    EXPECT_EQ((Lines{tb::Format("%s: CreateEvent failed (%d)", "PgaIpcConstruct",
                                static_cast<int>(ERROR_NOT_ENOUGH_MEMORY))}),
              tb::LogMessages());
    EXPECT_TRUE(dev->calls().order.empty()) << "nothing is registered with the monitor";
    EXPECT_EQ(nullptr, GetModuleHandleW(L"RU-Revizi-Devudu.dll")) << "GlMode is not read";
    EXPECT_EQ(0, dev->Destruct());

    // The next construction makes the event, and its acknowledged interrupt works.
    tb::Monitor next;
    tb::Device& again = next.ConstructAndPlace("orvpgaipc");
    ASSERT_EQ(0, again.constructStatus());
    ASSERT_EQ(0, Ring(again, 5, kPgaCmdConnect));
    const gl_double::GlDouble gl(L"RU-Revizi-Devudu.dll");
    const uint32_t ticket = gl.StartRaise(5);
    ASSERT_NE(0u, ticket);
    ASSERT_TRUE(again.WaitIrqLevel(1, kWaitMs));
    EXPECT_FALSE(gl.Wait(ticket, kStillMs));
    EXPECT_EQ(0, again.Write32(kPgaRegAck, 0));
    EXPECT_TRUE(gl.Wait(ticket, kWaitMs));
}

}  // namespace
