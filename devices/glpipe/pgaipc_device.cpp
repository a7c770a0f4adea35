#include "devices/glpipe/pgaipc_device.h"

#include <cstring>

#include "core/dev_log.h"
#include "core/guest_word.h"
#include "devices/glpipe/pgaipc_interrupt.h"
#include "devices/glpipe/pgaipc_library.h"

// The connection of each cid: a handle of the library's PgaSocketCreate, or null. Written without
// a lock by the doorbell and by the library's PgaIpcSocketClosed, each entry one aligned pointer
// stored whole.
void* g_pgaSockets[kPgaCidCount];

namespace {

constexpr char kName[] = "orvpgaipc";
constexpr uint32_t kGlModeSoft = 0;  // the guest renders without a library
constexpr uint32_t kGlModeUnreadable = 0xFFFFFFFF;

void* Socket(uint32_t cid) {
    return __atomic_load_n(&g_pgaSockets[cid], __ATOMIC_ACQUIRE);
}

void SetSocket(uint32_t cid, void* handle) {
    __atomic_store_n(&g_pgaSockets[cid], handle, __ATOMIC_RELEASE);
}

void FillRegion1(PPDMDEVINS pDevIns, uint32_t region) {
    // Every command block and irqCid read 0xFFFFFFFF until someone writes them. Filled before
    // region 2 is registered; region 2 is left as the monitor provides it.
    if (region == 1) {
        std::memset(PDMINS_2_DATA<PgaIpcState>(pDevIns)->region1, 0xFF, kPgaRegionSize);
    }
}

constexpr auto kPgaIpcDesc = PciDesc<PgaIpcState>(kName)
                                 .Vendor(0x1AF4)
                                 .Device(0x10F0)
                                 .Command(pci_config::kCommandMemoryAndBusMaster)
                                 .Pin(pci_config::kPinIntA)
                                 .Shared(kPgaRegionSize, &PgaIpcState::region1)
                                 .Shared(kPgaRegionSize, &PgaIpcState::region2)
                                 .Window(PgaIpcMapMmio)
                                 .SharedMap(PgaIpcMapShmem)
                                 .Log(PciConstructLog::kPlain)
                                 .OnSharedRamReady(FillRegion1);

PgaIpcCommand& Block(PgaIpcState& state, uint32_t cid) {
    return static_cast<PgaIpcCommand*>(state.region1)[cid];
}

// The cid's data buffer in this process: 256 KiB in region 1 after the first 256 KiB, or 4 MiB
// in region 2.
void* Buffer(PgaIpcState& state, uint32_t cid) {
    if (cid <= kPgaLastSmallCid) {
        return static_cast<uint8_t*>(state.region1) + (cid + 1) * kPgaSmallBufferSize;
    }
    return static_cast<uint8_t*>(state.region2) +
           (cid - kPgaLastSmallCid - 1) * kPgaLargeBufferSize;
}

// ---------------------------------------------------------------------------------------------
// Doorbell commands. Each completes the cid's block before the guest's write returns.

int Connect(PgaIpcState& state, uint32_t cid, PgaIpcCommand& block, bool bound) {
    const PgaEntryPoints& lib = g_pgaEntryPoints;
    void* handle = nullptr;
    if (bound) {
        handle = lib.socketCreate(Buffer(state, cid), cid, PgaIpcRaiseInterruptAcked,
                                  PgaIpcSocketClosed);
        if (handle != nullptr && lib.rendererHandleConnection(handle) != 0) {
            lib.socketDestroy(handle);  // refused: given back, never used again
            handle = nullptr;
        }
    }
    if (handle == nullptr) {
        StoreWord(block.result, kPgaResultFailure);  // the entry keeps what it had
        return VERR_INVALID_PARAMETER;
    }
    // An earlier connection of the cid is replaced, not disconnected.
    SetSocket(cid, handle);
    StoreWord(block.result, kPgaResultSuccess);
    return VINF_SUCCESS;
}

int Disconnect(uint32_t cid, PgaIpcCommand& block, bool bound) {
    // Taken out of the table in one step, so that two disconnects of a cid on two of the
    // monitor's threads never hand the library one handle twice.
    void* handle =
        bound ? __atomic_exchange_n(&g_pgaSockets[cid], nullptr, __ATOMIC_ACQ_REL) : nullptr;
    if (handle == nullptr) {
        StoreWord(block.result, kPgaResultFailure);
        return VINF_SUCCESS;
    }
    g_pgaEntryPoints.socketIpcDisconnect(handle);
    StoreWord(block.result, kPgaResultSuccess);
    return VINF_SUCCESS;
}

int Transfer(uint32_t cid, PgaIpcCommand& block, bool bound) {
    if (!bound) {
        StoreWord(block.result, kPgaResultFailure);
        return VINF_SUCCESS;
    }
    // The library may store a new value through the word's address before it returns.
    g_pgaEntryPoints.socketIpcReadWrite(Socket(cid), LoadWord(block.value), &block.value);
    StoreWord(block.result, kPgaResultSuccess);
    return VINF_SUCCESS;
}

int Doorbell(PgaIpcState& state, uint32_t cid) {
    if (cid >= kPgaCidCount) {
        DevLog("%s: No connection id %u", "PgaIpcMMIOWrite", cid);
        return VERR_INVALID_PARAMETER;
    }
    PgaIpcCommand& block = Block(state, cid);
    const bool bound = PgaLibraryBound();
    if (bound) {
        g_pgaEntryPoints.serverUpdateStats();
    }
    const uint32_t command = LoadWord(block.command);  // once, after the statistics
    switch (command) {
        case kPgaCmdConnect:
            return Connect(state, cid, block, bound);
        case kPgaCmdDisconnect:
            return Disconnect(cid, block, bound);
        case kPgaCmdTransfer:
        case kPgaCmdTransferAlt:
            return Transfer(cid, block, bound);
        default:
            DevLog("%s: Unknown command %d for cid %d", "PgaIpcMMIOWrite",
                   static_cast<int>(command), static_cast<int>(cid));
            return VINF_SUCCESS;
    }
}

uint32_t ReadAck(PgaIpcState& state) {
    return state.ackReadValue;
}

void WriteAck(PgaIpcState& state, uint32_t) {
    PgaInterruptAcknowledge(state);
}

// ---------------------------------------------------------------------------------------------
// Register window. Its messages print the access's guest-physical address, low 32 bits signed.

void LogRefusal(PciRefusal refusal, unsigned cb, uint64_t, RTGCPHYS address) {
    const int bytes = static_cast<int>(cb);
    switch (refusal) {
        case PciRefusal::kReadSize:
            DevLog("Cannot read 4 bytes (read %d) at IOMEM %ld", bytes, PciLogLow32(address));
            break;
        case PciRefusal::kReadOffset:
            DevLog("%s: Cannot read IOMEM %ld", "PgaIpcMMIORead", PciLogLow32(address));
            break;
        case PciRefusal::kWriteSize:
            DevLog("Cannot write 4 bytes (written %d) at IOMEM %ld", bytes, PciLogLow32(address));
            break;
        case PciRefusal::kWriteOffset:
            DevLog("%s: Cannot write IOMEM %ld", "PgaIpcMMIOWrite", PciLogLow32(address));
            break;
    }
}

// A 4-byte write at an offset without register is logged and answered with success.
bool AcceptUnlistedWrite(PgaIpcState& state, uint64_t offset, uint32_t) {
    LogRefusal(PciRefusal::kWriteOffset, 4, offset, state.header.mmioBase + offset);
    return true;
}

const PciRegister<PgaIpcState> kPgaIpcRegisters[] = {
    {kPgaRegDoorbell, nullptr, nullptr, Doorbell},
    {kPgaRegAck, ReadAck, WriteAck},
};

const PciWindow<PgaIpcState> kPgaIpcWindow = {
    kPgaIpcRegisters, sizeof(kPgaIpcRegisters) / sizeof(kPgaIpcRegisters[0]), LogRefusal, nullptr,
    AcceptUnlistedWrite};

}  // namespace

int __cdecl PgaIpcConstruct(PPDMDEVINS pDevIns, int, PCFGMNODE) {
    PgaIpcState* state = PDMINS_2_DATA<PgaIpcState>(pDevIns);
    state->header.devIns = pDevIns;
    state->ackReadValue = kPgaAckReadValue;
    if (!PgaInterruptAttach(state)) {
        DevLog("%s: CreateEvent failed (%d)", "PgaIpcConstruct", static_cast<int>(GetLastError()));
        return VERR_NO_MEMORY;
    }
    int status = PciConstruct<PgaIpcState>(pDevIns, kPgaIpcDesc);
    if (RT_FAILURE(status)) {
        return status;
    }

    const uint32_t mode = PgaReadRegConfigDWORD(L"GlMode");
    if (mode == kGlModeUnreadable) {
        DevLog("FATAL: Failed to read GlMode. Exiting...\n");
        return VERR_GENERAL_FAILURE;
    }
    if (mode == kGlModeSoft) {
        DevLog("Got GlMode 0 (SoftGL). Nothing to do here\n");
        PgaUseNoLibrary();
    } else if (mode == 1 || mode == 2) {
        status = PgaBindLibrary(mode);
        if (RT_FAILURE(status)) {
            return status;
        }
    } else {
        DevLog("FATAL: Got invalid GlMode %d. Exiting...\n", static_cast<int>(mode));
        return VERR_GENERAL_FAILURE;
    }
    // Only a device that was built whole is reached by the library's raises.
    PgaInterruptPublish(state);
    return VINF_SUCCESS;
}

int __cdecl PgaIpcDestruct(PPDMDEVINS pDevIns) {
    DevLog("%s -> %p", "PgaIpcDestruct", pDevIns);
    // Connections, the table, the library, the lock and the event stay; raises that arrive later
    // return at once.
    PgaInterruptDetach(PDMINS_2_DATA<PgaIpcState>(pDevIns));
    return VINF_SUCCESS;
}

int __cdecl PgaIpcMapMmio(PPDMDEVINS pDevIns, PPDMPCIDEV, uint32_t, RTGCPHYS GCPhysAddress,
                          RTGCPHYS cb, PCIADDRESSSPACE) {
    return PciMapWindow<PgaIpcState>(pDevIns, GCPhysAddress, cb, PgaIpcMMIOWrite, PgaIpcMMIORead,
                                     kName);
}

int __cdecl PgaIpcMapShmem(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                           RTGCPHYS GCPhysAddress, RTGCPHYS, PCIADDRESSSPACE) {
    return PciMapShared(pDevIns, pPciDev, iRegion, GCPhysAddress);
}

int __cdecl PgaIpcMMIORead(PPDMDEVINS pDevIns, void*, RTGCPHYS GCPhysAddr, void* pv, unsigned cb) {
    return PciWindowRead(kPgaIpcWindow, pDevIns, GCPhysAddr, pv, cb);
}

int __cdecl PgaIpcMMIOWrite(PPDMDEVINS pDevIns, void*, RTGCPHYS GCPhysAddr, const void* pv,
                            unsigned cb) {
    return PciWindowWrite(kPgaIpcWindow, pDevIns, GCPhysAddr, pv, cb);
}

void __cdecl PgaIpcSocketClosed(uint32_t cid) {
    if (cid < kPgaCidCount) {
        SetSocket(cid, nullptr);
    }
}
