#include "testbench/monitor.h"

#include "testbench/handle_ledger.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace tb {

namespace {

constexpr size_t kPage = 0x1000;

size_t RoundUp(size_t value, size_t to) {
    return (value + to - 1) / to * to;
}

[[noreturn]] void Fatal(const char* what, DWORD error) {
    std::fprintf(stderr, "test monitor: %s (error %lu)\n", what, error);
    std::fflush(stderr);
    std::exit(99);
}

// Allocates size bytes of zero-filled memory between two inaccessible pages. The block ends
// where the rear guard begins, so a write past its end faults at its first byte.
void* AllocateGuarded(size_t size, void** allocation) {
    const size_t body = RoundUp(size == 0 ? 1 : size, kPage);
    uint8_t* base = static_cast<uint8_t*>(
        VirtualAlloc(nullptr, body + 2 * kPage, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
    if (base == nullptr) {
        return nullptr;
    }
    DWORD old = 0;
    VirtualProtect(base, kPage, PAGE_NOACCESS, &old);
    VirtualProtect(base + kPage + body, kPage, PAGE_NOACCESS, &old);
    *allocation = base;
    return base + kPage + (body - size);
}

void FreeGuarded(void* allocation) {
    if (allocation != nullptr) {
        VirtualFree(allocation, 0, MEM_RELEASE);
    }
}

// The calling thread's id, read from its thread environment block (fs:[0x24] on 32-bit x86)
// where GetCurrentThreadId reads it, without the call.
DWORD CurrentThreadId() {
    DWORD id;
    asm("movl %%fs:0x24, %0" : "=r"(id));
    return id;
}

Device* DeviceOf(PPDMDEVINS pDevIns) {
    return static_cast<Device*>(pDevIns->pvMonitor);
}

std::optional<std::string> Text(const char* s) {
    return s != nullptr ? std::optional<std::string>(s) : std::nullopt;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The library

namespace {
void (*gLibraryLoadHook)(HMODULE) = nullptr;
}  // namespace

void SetLibraryLoadHook(void (*hook)(HMODULE module)) {
    gLibraryLoadHook = hook;
}

Library& Library::Get() {
    static Library library;
    return library;
}

Library::Library() {
    module_ = LoadLibraryW(L"orvdevices.dll");
    if (module_ == nullptr) {
        Fatal("cannot load orvdevices.dll", GetLastError());
    }
    ledger::Install(module_);
    if (gLibraryLoadHook != nullptr) {
        gLibraryLoadHook(module_);
    }
}

FARPROC Library::Proc(const char* name) const {
    FARPROC proc = GetProcAddress(module_, name);
    if (proc == nullptr) {
        std::fprintf(stderr, "test monitor: orvdevices.dll does not export %s\n", name);
        Fatal("missing export", GetLastError());
    }
    return proc;
}

// ---------------------------------------------------------------------------------------------
// Helper operations

struct HelperOps {
    // Keeps the call in the device's list for its operation and in the order of all calls.
    template <typename Call>
    static void Record(Device* dev, Op op, std::vector<Call> HelperCalls::*list, Call call) {
        std::lock_guard<std::mutex> lock(dev->callsMutex_);
        dev->calls_.order.push_back(op);
        (dev->calls_.*list).push_back(std::move(call));
    }
    // Which map callback, if any, the call was made from.
    static void RecordPlacement(Device* dev, std::vector<int> HelperCalls::*list) {
        std::lock_guard<std::mutex> lock(dev->callsMutex_);
        const int during =
            dev->mappingRegion_ >= 0 ? static_cast<int>(dev->calls_.placements.size()) - 1 : -1;
        (dev->calls_.*list).push_back(during);
    }

    static int __cdecl IOPortRegister(PPDMDEVINS pDevIns, RTIOPORT port, RTIOPORT cPorts,
                                      RTHCPTR pvUser, PFNIOMIOPORTOUT pfnOut, PFNIOMIOPORTIN pfnIn,
                                      PFNIOMIOPORTOUTSTRING pfnOutStr,
                                      PFNIOMIOPORTINSTRING pfnInStr, const char* pszDesc) {
        Device* dev = DeviceOf(pDevIns);
        Record(dev, Op::IOPortRegister, &HelperCalls::ioPortRegister,
               IOPortRegisterCall{port, cPorts, pvUser, pfnOut, pfnIn, pfnOutStr, pfnInStr,
                                  Text(pszDesc)});
        Monitor* mon = dev->monitor_;
        int status = 0;
        const bool injected = mon->Injected(Op::IOPortRegister, &status);
        if (injected && status < 0) {
            return status;
        }
        if (cPorts == 0 || (pfnOut == nullptr && pfnIn == nullptr)) {
            return kErrBadArgs;
        }
        std::lock_guard<std::mutex> lock(mon->mutex_);
        mon->ports_.push_back(
            Monitor::PortRange{dev, port, cPorts, pvUser, pfnOut, pfnIn, pszDesc ? pszDesc : ""});
        return status;
    }

    static int __cdecl MMIORegister(PPDMDEVINS pDevIns, RTGCPHYS start, RTGCPHYS cb, RTHCPTR pvUser,
                                    PFNIOMMMIOWRITE pfnWrite, PFNIOMMMIOREAD pfnRead,
                                    PFNIOMMMIOFILL pfnFill, uint32_t fFlags, const char* pszDesc) {
        Device* dev = DeviceOf(pDevIns);
        Record(
            dev, Op::MMIORegister, &HelperCalls::mmioRegister,
            MMIORegisterCall{start, cb, pvUser, pfnWrite, pfnRead, pfnFill, fFlags, Text(pszDesc)});
        RecordPlacement(dev, &HelperCalls::mmioRegisterPlacement);
        Monitor* mon = dev->monitor_;
        int status = 0;
        const bool injected = mon->Injected(Op::MMIORegister, &status);
        if (injected && status < 0) {
            return status;
        }
        if (cb == 0 || start + cb < start) {
            return kErrBadArgs;
        }
        std::lock_guard<std::mutex> lock(mon->mutex_);
        mon->mmio_.push_back(
            Monitor::MmioRange{dev, dev->mappingRegion_, start, cb, pvUser, pfnWrite, pfnRead});
        dev->mmio_.push_back(
            Device::MmioRegistration{start, cb, pvUser, fFlags, pszDesc ? pszDesc : ""});
        return status;
    }

    static int __cdecl MMIO2Register(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                                     RTGCPHYS cb, uint32_t fFlags, void** ppv,
                                     const char* pszDesc) {
        Device* dev = DeviceOf(pDevIns);
        Record(dev, Op::MMIO2Register, &HelperCalls::mmio2Register,
               MMIO2RegisterCall{pPciDev, iRegion, cb, fFlags, ppv, Text(pszDesc)});
        int status = 0;
        const bool injected = dev->monitor_->Injected(Op::MMIO2Register, &status);
        if (injected && status < 0) {
            return status;
        }
        if (iRegion >= 6 || cb == 0 || cb > 0x40000000ull || ppv == nullptr ||
            dev->regions_[iRegion].ram != nullptr) {
            return kErrBadArgs;
        }
        void* allocation = nullptr;
        void* ram = AllocateGuarded(static_cast<size_t>(cb), &allocation);
        if (ram == nullptr) {
            return VERR_NO_MEMORY;
        }
        if (dev->monitor_->sharedRamFill_ >= 0) {
            std::memset(ram, dev->monitor_->sharedRamFill_, static_cast<size_t>(cb));
        }
        dev->ramAllocations_.push_back(allocation);
        dev->regions_[iRegion].ram = ram;
        dev->regions_[iRegion].ramSize = cb;
        dev->regions_[iRegion].ramDescription = pszDesc ? pszDesc : "";
        *ppv = ram;
        return status;
    }

    static int __cdecl MMIOExMap(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                                 RTGCPHYS GCPhys) {
        Device* dev = DeviceOf(pDevIns);
        Record(dev, Op::MMIOExMap, &HelperCalls::mmioExMap,
               MMIOExMapCall{pPciDev, iRegion, GCPhys});
        RecordPlacement(dev, &HelperCalls::mmioExMapPlacement);
        int status = 0;
        const bool injected = dev->monitor_->Injected(Op::MMIOExMap, &status);
        if (injected && status < 0) {
            return status;
        }
        if (iRegion >= 6 || dev->regions_[iRegion].ram == nullptr) {
            return kErrNoRegion;
        }
        dev->regions_[iRegion].exMappedAt = GCPhys;
        return status;
    }

    static int __cdecl PCIRegister(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t idxDevCfg,
                                   uint32_t fFlags, uint8_t uPciDevNo, uint8_t uPciFunNo,
                                   const char* pszName) {
        Device* dev = DeviceOf(pDevIns);
        Record(dev, Op::PCIRegister, &HelperCalls::pciRegister,
               PCIRegisterCall{pPciDev, idxDevCfg, fFlags, uPciDevNo, uPciFunNo, Text(pszName)});
        Monitor* mon = dev->monitor_;
        int status = 0;
        const bool injected = mon->Injected(Op::PCIRegister, &status);
        if (injected && status < 0) {
            return status;
        }
        if (pPciDev == nullptr || dev->pci_ != nullptr) {
            return kErrBadArgs;
        }
        std::lock_guard<std::mutex> lock(mon->mutex_);
        pPciDev->uDevFn = mon->nextDevNo_++ << 3;
        pPciDev->fRegistered = 1;
        pPciDev->pDevInsOwner = pDevIns;
        pPciDev->pvMonitor = dev;
        dev->pci_ = pPciDev;
        return status;
    }

    static int __cdecl PCIIORegionRegister(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t iRegion,
                                           RTGCPHYS cbRegion, PCIADDRESSSPACE enmType,
                                           PFNPCIIOREGIONMAP pfnCallback) {
        Device* dev = DeviceOf(pDevIns);
        Record(dev, Op::PCIIORegionRegister, &HelperCalls::pciIORegionRegister,
               PCIIORegionRegisterCall{pPciDev, iRegion, cbRegion, enmType, pfnCallback});
        int status = 0;
        const bool injected = dev->monitor_->Injected(Op::PCIIORegionRegister, &status);
        if (injected && status < 0) {
            return status;
        }
        if (dev->pci_ == nullptr || iRegion >= 6 || cbRegion == 0 || pfnCallback == nullptr ||
            dev->regions_[iRegion].declared) {
            return kErrBadArgs;
        }
        Device::Region& region = dev->regions_[iRegion];
        region.declared = true;
        region.size = cbRegion;
        region.type = enmType;
        region.map = pfnCallback;
        return status;
    }

    static void __cdecl PCISetIrq(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, int iIrq, int iLevel) {
        Device* dev = DeviceOf(pDevIns);
        Record(dev, Op::PCISetIrq, &HelperCalls::pciSetIrq, PCISetIrqCall{pPciDev, iIrq, iLevel});
        int status = 0;
        dev->monitor_->Injected(Op::PCISetIrq, &status);
        // The observer reads outside the lock: it may read registers whose handlers set the
        // line again. Its snapshot and the level are kept together under the lock.
        std::shared_ptr<const Device::IrqObserver> observer;
        {
            std::lock_guard<std::mutex> lock(dev->irqMutex_);
            observer = dev->irqObserver_;
        }
        std::vector<uint32_t> seen;
        if (observer) {
            seen = (*observer)(iLevel);
        }
        std::lock_guard<std::mutex> lock(dev->irqMutex_);
        dev->irqLevel_ = iLevel;
        dev->irqHistory_.push_back(iLevel);
        if (observer) {
            dev->irqSnapshots_.push_back(Device::IrqSnapshot{iLevel, std::move(seen)});
        }
        dev->irqChanged_.notify_all();
    }

    // IrqRecording::kCountOnly: the latest level and a count kept by the calling thread alone.
    static void __cdecl PCISetIrqCounted(PPDMDEVINS pDevIns, PPDMPCIDEV, int, int iLevel) {
        Device* dev = DeviceOf(pDevIns);
        dev->countedLevel_.store(iLevel, std::memory_order_release);
        const DWORD self = CurrentThreadId();
        for (Device::IrqCounter& counter : dev->irqCounters_) {
            DWORD owner = counter.owner.load(std::memory_order_relaxed);
            if (owner == 0 && counter.owner.compare_exchange_strong(owner, self)) {
                owner = self;  // the thread's first call takes a free counter
            }
            if (owner == self) {
                // Only this thread writes this counter: a load and a store, no locked operation.
                counter.sets.store(counter.sets.load(std::memory_order_relaxed) + 1,
                                   std::memory_order_release);
                return;
            }
        }
        dev->overflowSets_.fetch_add(1, std::memory_order_release);
    }
};

const PDMDEVHLPR3* Monitor::HelperTable(IrqRecording recording) {
    static const PDMDEVHLPR3 history = {
        PDM_DEVHLPR3_VERSION,           HelperOps::IOPortRegister, HelperOps::MMIORegister,
        HelperOps::MMIO2Register,       HelperOps::MMIOExMap,      HelperOps::PCIRegister,
        HelperOps::PCIIORegionRegister, HelperOps::PCISetIrq,      PDM_DEVHLPR3_VERSION,
    };
    static const PDMDEVHLPR3 countOnly = {
        PDM_DEVHLPR3_VERSION,           HelperOps::IOPortRegister,   HelperOps::MMIORegister,
        HelperOps::MMIO2Register,       HelperOps::MMIOExMap,        HelperOps::PCIRegister,
        HelperOps::PCIIORegionRegister, HelperOps::PCISetIrqCounted, PDM_DEVHLPR3_VERSION,
    };
    return recording == IrqRecording::kCountOnly ? &countOnly : &history;
}

// ---------------------------------------------------------------------------------------------
// Device

Device::Device(Monitor* monitor, PCPDMDEVREG reg)
    : monitor_(monitor),
      reg_(reg),
      ledgerId_(ledger::NewDevice(reg->szName)),
      countOnly_(monitor->irqRecording_ == IrqRecording::kCountOnly) {
    // The instance data's last byte is the last before the rear guard page: no rounding, so a
    // device that writes one byte past its declared size faults. The guard page is page-aligned
    // and the head is a multiple of 8 bytes, so the instance is 8-aligned whenever cbInstance is
    // a multiple of 8 (ConstructRecord refuses other sizes).
    const size_t header = offsetof(PDMDEVINS, achInstanceData);
    size_t size = header + reg->cbInstance;
    if (reg->cbInstance % alignof(PDMDEVINS) != 0) {
        size = RoundUp(size, alignof(PDMDEVINS));  // refused; still laid out aligned
    }
    uint8_t* start = static_cast<uint8_t*>(AllocateGuarded(size, &block_));
    if (start == nullptr) {
        Fatal("cannot allocate instance data", GetLastError());
    }
    ins_ = reinterpret_cast<PPDMDEVINS>(start);
    ins_->u32Version = PDM_DEVINS_VERSION;
    ins_->pHlpR3 = Monitor::HelperTable(monitor->irqRecording_);
    ins_->pReg = reg;
    ins_->pvMonitor = this;
}

Device::~Device() {
    for (void* allocation : ramAllocations_) {
        FreeGuarded(allocation);
    }
    FreeGuarded(block_);
}

HelperCalls Device::calls() const {
    std::lock_guard<std::mutex> lock(callsMutex_);
    return calls_;
}

int Device::Destruct() {
    if (!constructed_ || destructed_) {
        return 0;
    }
    destructed_ = true;
    int status = 0;
    if (reg_->pfnDestruct != nullptr) {
        const ledger::DeviceScope scope(ledgerId_);
        status = reg_->pfnDestruct(ins_);
    }
    // What the device opened must be closed once its destructor has returned.
    ledger::Destroyed(ledgerId_);
    return status;
}

void Device::RevokeMemory() {
    // Decommitted, not released: the addresses stay reserved, so nothing else lands there and
    // an access faults rather than reaching another allocation; the destructor releases them.
    VirtualFree(block_, 0, MEM_DECOMMIT);
    for (void* allocation : ramAllocations_) {
        VirtualFree(allocation, 0, MEM_DECOMMIT);
    }
}

uint8_t Device::Config8(unsigned offset) const {
    return pci_ ? pci_->abConfig[offset] : 0;
}
uint16_t Device::Config16(unsigned offset) const {
    return static_cast<uint16_t>(Config8(offset) | Config8(offset + 1) << 8);
}
uint32_t Device::Config32(unsigned offset) const {
    return Config16(offset) | static_cast<uint32_t>(Config16(offset + 2)) << 16;
}

int Device::Place(unsigned i, RTGCPHYS address) {
    if (i >= 6 || !regions_[i].declared) {
        return kErrNoRegion;
    }
    {
        // A region that moves takes its old handlers with it, as a PCI bus does.
        std::lock_guard<std::mutex> lock(monitor_->mutex_);
        auto& ranges = monitor_->mmio_;
        for (auto it = ranges.begin(); it != ranges.end();) {
            it =
                it->device == this && it->region == static_cast<int>(i) ? ranges.erase(it) : it + 1;
        }
    }
    Region& region = regions_[i];
    {
        std::lock_guard<std::mutex> lock(callsMutex_);
        calls_.placements.push_back(Placement{i, address, region.size, region.type});
    }
    mappingRegion_ = static_cast<int>(i);
    const ledger::DeviceScope scope(ledgerId_);
    const int status = region.map(ins_, pci_, i, address, region.size, region.type);
    mappingRegion_ = -1;
    if (status >= 0) {
        region.address = address;
        const uint32_t bar = static_cast<uint32_t>(address) | region.type;
        std::memcpy(&pci_->abConfig[0x10 + 4 * i], &bar, 4);
    }
    return status;
}

int Device::PlaceAll() {
    for (unsigned i = 0; i < 6; ++i) {
        if (regions_[i].declared) {
            const int status = Place(i, monitor_->AllocateGuestRange(regions_[i].size));
            if (status < 0) {
                return status;
            }
        }
    }
    return 0;
}

int Device::Read(uint32_t offset, void* value, unsigned cb) {
    return monitor_->MmioRead(regions_[0].address + offset, value, cb);
}

int Device::Write(uint32_t offset, const void* value, unsigned cb) {
    return monitor_->MmioWrite(regions_[0].address + offset, value, cb);
}

uint32_t Device::Read32(uint32_t offset) {
    uint32_t value = 0;
    return Read(offset, &value, 4) == 0 ? value : 0xDEADBEEFu;
}

int Device::Write32(uint32_t offset, uint32_t value) {
    return Write(offset, &value, 4);
}

Device::WindowHandlers Device::Window() const {
    Monitor::MmioRange range{};
    WindowHandlers handlers{ins_, nullptr, regions_[0].address, nullptr, nullptr};
    if (monitor_->FindMmio(regions_[0].address, &range)) {
        handlers.pvUser = range.pvUser;
        handlers.read = range.read;
        handlers.write = range.write;
    }
    return handlers;
}

int Device::RawRead(RTGCPHYS address, void* value, unsigned cb) {
    Monitor::MmioRange range{};
    if (!monitor_->FindMmio(regions_[0].address, &range) || range.read == nullptr) {
        return kErrNoRange;
    }
    const ledger::DeviceScope scope(ledgerId_);
    return range.read(ins_, range.pvUser, address, value, cb);
}

int Device::RawWrite(RTGCPHYS address, const void* value, unsigned cb) {
    Monitor::MmioRange range{};
    if (!monitor_->FindMmio(regions_[0].address, &range) || range.write == nullptr) {
        return kErrNoRange;
    }
    const ledger::DeviceScope scope(ledgerId_);
    return range.write(ins_, range.pvUser, address, value, cb);
}

int Device::RawPortRead(RTIOPORT port, uint32_t* value, unsigned cb) {
    Monitor::PortRange range{};
    if (!monitor_->FindDevicePorts(this, &range) || range.in == nullptr) {
        return kErrNoRange;
    }
    const ledger::DeviceScope scope(ledgerId_);
    return range.in(ins_, range.pvUser, port, value, cb);
}

int Device::RawPortWrite(RTIOPORT port, uint32_t value, unsigned cb) {
    Monitor::PortRange range{};
    if (!monitor_->FindDevicePorts(this, &range) || range.out == nullptr) {
        return kErrNoRange;
    }
    const ledger::DeviceScope scope(ledgerId_);
    return range.out(ins_, range.pvUser, port, value, cb);
}

int Device::irqLevel() const {
    if (countOnly_) {
        return countedLevel_.load(std::memory_order_acquire);
    }
    std::lock_guard<std::mutex> lock(irqMutex_);
    return irqLevel_;
}

std::vector<int> Device::irqHistory() const {
    std::lock_guard<std::mutex> lock(irqMutex_);
    return irqHistory_;
}

size_t Device::irqSetCount() const {
    if (countOnly_) {
        size_t sets = overflowSets_.load(std::memory_order_acquire);
        for (const IrqCounter& counter : irqCounters_) {
            sets += counter.sets.load(std::memory_order_acquire);
        }
        return sets;
    }
    std::lock_guard<std::mutex> lock(irqMutex_);
    return irqHistory_.size();
}

void Device::ClearIrqHistory() {
    std::lock_guard<std::mutex> lock(irqMutex_);
    irqHistory_.clear();
    irqSnapshots_.clear();
}

void Device::ObserveIrq(IrqObserver observer) {
    std::lock_guard<std::mutex> lock(irqMutex_);
    irqObserver_ = observer ? std::make_shared<const IrqObserver>(std::move(observer)) : nullptr;
}

std::vector<Device::IrqSnapshot> Device::irqSnapshots() const {
    std::lock_guard<std::mutex> lock(irqMutex_);
    return irqSnapshots_;
}

namespace {

// Polls a condition on the count-only counters until it holds or the time limit passes.
template <typename Condition>
bool PollUntil(DWORD timeoutMs, Condition condition) {
    const ULONGLONG deadline = GetTickCount64() + timeoutMs;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (GetTickCount64() >= deadline) {
            return false;
        }
        YieldProcessor();
    }
}

}  // namespace

bool Device::WaitIrqLevel(int level, DWORD timeoutMs) const {
    if (countOnly_) {
        return PollUntil(timeoutMs, [&] { return irqLevel() == level; });
    }
    std::unique_lock<std::mutex> lock(irqMutex_);
    return irqChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return irqLevel_ == level; });
}

bool Device::WaitIrqSetCount(size_t n, DWORD timeoutMs) const {
    if (countOnly_) {
        return PollUntil(timeoutMs, [&] { return irqSetCount() >= n; });
    }
    std::unique_lock<std::mutex> lock(irqMutex_);
    return irqChanged_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                [&] { return irqHistory_.size() >= n; });
}

// ---------------------------------------------------------------------------------------------
// Monitor

Monitor::Monitor() {
    callbacks_.u32Version = 0xffe90001u;
    callbacks_.pfnRegister = RegisterRecord;
    callbacks_.monitor = this;
}

Monitor::~Monitor() {
    for (auto& device : devices_) {
        device->Destruct();
    }
    devices_.clear();
}

int __cdecl Monitor::RegisterRecord(PDMDEVREGCB* callbacks, PCPDMDEVREG reg) {
    Monitor* self = static_cast<Callbacks*>(callbacks)->monitor;
    self->offered_.push_back(reg);
    if (self->refuseNth_ != 0 && static_cast<int>(self->offered_.size()) == self->refuseNth_) {
        return self->refuseStatus_;
    }
    return self->recordStatus_;
}

int Monitor::Register(uint32_t version) {
    auto entry = Library::Get().Export<PFNVBOXDEVICESREGISTER>("VBoxDevicesRegister");
    registered_ = true;
    return entry(&callbacks_, version);
}

void Monitor::RefuseRecord(int nth, int status) {
    refuseNth_ = nth;
    refuseStatus_ = status;
}

PCPDMDEVREG Monitor::Record(const std::string& name) {
    if (!registered_) {
        Register();
    }
    for (PCPDMDEVREG reg : offered_) {
        if (name == reg->szName) {
            return reg;
        }
    }
    return nullptr;
}

Device& Monitor::Construct(const std::string& name, int iInstance) {
    PCPDMDEVREG reg = Record(name);
    if (reg == nullptr) {
        std::fprintf(stderr, "test monitor: no record named %s\n", name.c_str());
        Fatal("unknown device", 0);
    }
    return ConstructRecord(reg, iInstance);
}

Device& Monitor::ConstructRecord(PCPDMDEVREG reg, int iInstance) {
    std::unique_ptr<Device> device(new Device(this, reg));
    Device& dev = *device;
    dev.ins_->iInstance = static_cast<uint32_t>(iInstance);
    {
        std::lock_guard<std::mutex> lock(mutex_);
        devices_.push_back(std::move(device));
    }
    if (reg->cbInstance % alignof(PDMDEVINS) != 0) {
        // Ending exactly at the guard page and starting 8-aligned cannot both hold.
        std::fprintf(stderr,
                     "test monitor: %s: cbInstance %u is not a multiple of %u; not constructed\n",
                     reg->szName, static_cast<unsigned>(reg->cbInstance),
                     static_cast<unsigned>(alignof(PDMDEVINS)));
        dev.constructStatus_ = kErrBadArgs;
        return dev;
    }
    // A configuration handle that is recognisable in the log; the library only logs it.
    PCFGMNODE cfg = ConfigNode();
    {
        const ledger::DeviceScope scope(dev.ledgerId_);
        dev.constructStatus_ = reg->pfnConstruct(dev.ins_, iInstance, cfg);
    }
    dev.constructed_ = dev.constructStatus_ >= 0;
    if (dev.constructed_) {
        ledger::Constructed(dev.ledgerId_);
    }
    return dev;
}

Device& Monitor::ConstructAndPlace(const std::string& name) {
    Device& dev = Construct(name);
    if (dev.constructed()) {
        dev.PlaceAll();
    }
    return dev;
}

void Monitor::FailCall(Op op, int nth, int status) {
    std::lock_guard<std::mutex> lock(mutex_);
    injections_.push_back(Injection{op, nth, status});
}

int Monitor::CallCount(Op op) const {
    return calls_[static_cast<int>(op)];
}

bool Monitor::Injected(Op op, int* status) {
    std::lock_guard<std::mutex> lock(mutex_);
    const int n = ++calls_[static_cast<int>(op)];
    for (auto it = injections_.begin(); it != injections_.end(); ++it) {
        if (it->op == op && it->nth == n) {
            *status = it->status;
            injections_.erase(it);  // spent: a long run keeps no list of them
            return true;
        }
    }
    return false;
}

bool Monitor::FindMmio(RTGCPHYS address, MmioRange* found) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const MmioRange& range : mmio_) {
        if (address >= range.start && address - range.start < range.size) {
            *found = range;  // a copy: the table may change while the handler runs
            return true;
        }
    }
    return false;
}

bool Monitor::FindPort(RTIOPORT port, PortRange* found) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const PortRange& range : ports_) {
        if (port >= range.first && port - range.first < range.count) {
            *found = range;
            return true;
        }
    }
    return false;
}

bool Monitor::FindDevicePorts(const Device* device, PortRange* found) const {
    std::lock_guard<std::mutex> lock(mutex_);
    for (const PortRange& range : ports_) {
        if (range.device == device) {
            *found = range;
            return true;
        }
    }
    return false;
}

RTGCPHYS Monitor::AllocateGuestRange(RTGCPHYS size) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Naturally aligned, as a PCI BAR is.
    RTGCPHYS align = kPage;
    while (align < size) {
        align <<= 1;
    }
    const RTGCPHYS address = (nextGuestAddress_ + align - 1) & ~(align - 1);
    nextGuestAddress_ = address + align;
    return address;
}

int Monitor::MmioRead(RTGCPHYS address, void* value, unsigned cb) {
    MmioRange range{};
    if (!FindMmio(address, &range) || range.read == nullptr) {
        return kErrNoRange;
    }
    const ledger::DeviceScope scope(range.device->ledgerId_);
    return range.read(range.device->ins_, range.pvUser, address, value, cb);
}

int Monitor::MmioWrite(RTGCPHYS address, const void* value, unsigned cb) {
    MmioRange range{};
    if (!FindMmio(address, &range) || range.write == nullptr) {
        return kErrNoRange;
    }
    const ledger::DeviceScope scope(range.device->ledgerId_);
    return range.write(range.device->ins_, range.pvUser, address, value, cb);
}

int Monitor::PortRead(RTIOPORT port, uint32_t* value, unsigned cb) {
    PortRange range{};
    if (!FindPort(port, &range) || range.in == nullptr) {
        return kErrNoRange;
    }
    const ledger::DeviceScope scope(range.device->ledgerId_);
    return range.in(range.device->ins_, range.pvUser, port, value, cb);
}

int Monitor::PortWrite(RTIOPORT port, uint32_t value, unsigned cb) {
    PortRange range{};
    if (!FindPort(port, &range) || range.out == nullptr) {
        return kErrNoRange;
    }
    const ledger::DeviceScope scope(range.device->ledgerId_);
    return range.out(range.device->ins_, range.pvUser, port, value, cb);
}

}  // namespace tb
