// The test monitor: loads orvdevices.dll the way the monitor's device manager does, registers its
// records, builds device instances over zero-filled instance data, serves the seven helper
// operations, places PCI regions, dispatches guest register and port accesses by address and
// records each device's interrupt line.
//
// Shared RAM and instance data sit between inaccessible guard pages, so an access outside a
// region faults at once; the instance data is exactly cbInstance bytes, its last byte the last
// before the rear guard page. Accesses reach the handlers as the guest makes them, whatever size
// the registration flags ask for, so that the handlers' own refusals can be exercised. Every
// helper call is recorded with all its arguments (Device::calls), for checks such as those of
// testbench/pci_checks.h.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "host/pdmdev.h"
#include "host/pdmdevreg.h"

namespace tb {

// The library, loaded once for the life of the test process: its statics live as long as the
// process does. A test that needs fresh statics runs in a child process (child_process.h).
class Library {
  public:
    static Library& Get();
    HMODULE module() const { return module_; }
    // An export of the library; fails the process when it is missing.
    FARPROC Proc(const char* name) const;
    template <typename F>
    F Export(const char* name) const {
        return reinterpret_cast<F>(reinterpret_cast<void*>(Proc(name)));
    }

  private:
    Library();
    HMODULE module_;
};

// Called with the library's module right after it is loaded, before any of its exports runs (the
// test programs' checking heap patches its imports there). Set before the first Library::Get.
void SetLibraryLoadHook(void (*hook)(HMODULE module));

// The configuration handle the monitor hands every constructor: recognisable in the log, where
// the library only shows it.
inline PCFGMNODE ConfigNode() {
    return reinterpret_cast<PCFGMNODE>(static_cast<uintptr_t>(0xC0F60000u));
}

// The helper operations, for counting and failure injection.
enum class Op {
    IOPortRegister,
    MMIORegister,
    MMIO2Register,
    MMIOExMap,
    PCIRegister,
    PCIIORegionRegister,
    PCISetIrq,
    kCount,
};

// How a monitor records interrupt lines. kHistory keeps every level in order and lets tests wait
// for levels; kCountOnly keeps only the latest level and the number of calls, with no lock, no
// injection and no shared read-modify-write, so that a benchmark measures the device and not the
// monitor's bookkeeping. The choice is made once per device, when it is constructed: the device
// gets a helper table whose set-interrupt operation is the chosen recorder, with no test of the
// mode on each call.
enum class IrqRecording { kHistory, kCountOnly };

// Answers of the test monitor for requests it cannot serve.
constexpr int kErrNoRange = -1001;   // no handler at that guest address or port
constexpr int kErrBadArgs = -1002;   // a helper call the monitor rejects
constexpr int kErrNoRegion = -1003;  // the region was never registered

class Monitor;

// Every argument of one helper call, as the device passed it. A description is absent when the
// device passed a null pointer. Calls the monitor refused or failed on purpose are recorded too.
struct IOPortRegisterCall {
    RTIOPORT port, count;
    RTHCPTR pvUser;
    PFNIOMIOPORTOUT out;
    PFNIOMIOPORTIN in;
    PFNIOMIOPORTOUTSTRING outString;
    PFNIOMIOPORTINSTRING inString;
    std::optional<std::string> description;
};
struct MMIORegisterCall {
    RTGCPHYS start, size;
    RTHCPTR pvUser;
    PFNIOMMMIOWRITE write;
    PFNIOMMMIOREAD read;
    PFNIOMMMIOFILL fill;
    uint32_t flags;
    std::optional<std::string> description;
};
struct MMIO2RegisterCall {
    PPDMPCIDEV pciDev;
    uint32_t region;
    RTGCPHYS size;
    uint32_t flags;
    void** ppv;
    std::optional<std::string> description;
};
struct MMIOExMapCall {
    PPDMPCIDEV pciDev;
    uint32_t region;
    RTGCPHYS address;
};
struct PCIRegisterCall {
    PPDMPCIDEV pciDev;
    uint32_t configIndex;
    uint32_t flags;
    uint8_t deviceNumber, functionNumber;
    std::optional<std::string> name;
};
struct PCIIORegionRegisterCall {
    PPDMPCIDEV pciDev;
    uint32_t region;
    RTGCPHYS size;
    PCIADDRESSSPACE type;
    PFNPCIIOREGIONMAP map;
};
struct PCISetIrqCall {
    PPDMPCIDEV pciDev;
    int irq, level;
};

// One call of a region's map callback by the monitor (Device::Place).
struct Placement {
    uint32_t region;
    RTGCPHYS address, size;
    PCIADDRESSSPACE type;
};

// A device's helper calls: one list per operation, each in the order made, and the order of all
// of them. Interrupt calls are kept under IrqRecording::kHistory only. Placements lists the map
// callbacks the monitor called; a registration or mapping made inside one names it.
struct HelperCalls {
    std::vector<Op> order;
    std::vector<Placement> placements;
    std::vector<int> mmioRegisterPlacement;  // per mmioRegister call: index in placements, or -1
    std::vector<int> mmioExMapPlacement;     // per mmioExMap call: index in placements, or -1
    std::vector<IOPortRegisterCall> ioPortRegister;
    std::vector<MMIORegisterCall> mmioRegister;
    std::vector<MMIO2RegisterCall> mmio2Register;
    std::vector<MMIOExMapCall> mmioExMap;
    std::vector<PCIRegisterCall> pciRegister;
    std::vector<PCIIORegionRegisterCall> pciIORegionRegister;
    std::vector<PCISetIrqCall> pciSetIrq;
};

// One device instance.
class Device {
  public:
    ~Device();
    Device(const Device&) = delete;
    Device& operator=(const Device&) = delete;

    struct Region {
        bool declared = false;  // pfnPCIIORegionRegister
        RTGCPHYS size = 0;
        PCIADDRESSSPACE type = 0;
        PFNPCIIOREGIONMAP map = nullptr;
        void* ram = nullptr;  // pfnMMIO2Register: the shared RAM in this process
        RTGCPHYS ramSize = 0;
        std::string ramDescription;
        RTGCPHYS address = 0;     // where the latest successful map callback placed it; 0: unplaced
        RTGCPHYS exMappedAt = 0;  // pfnMMIOExMap
    };
    struct MmioRegistration {
        RTGCPHYS start, size;
        void* pvUser;
        uint32_t flags;
        std::string description;
    };

    PPDMDEVINS ins() const { return ins_; }
    PCPDMDEVREG record() const { return reg_; }
    template <typename T>
    T* State() const {
        return PDMINS_2_DATA<T>(ins_);
    }
    int constructStatus() const { return constructStatus_; }
    // The device's name in the handle ledger (handle_ledger.h).
    uint32_t ledgerId() const { return ledgerId_; }
    bool constructed() const { return constructed_; }

    // Calls the destructor (once); its status.
    int Destruct();
    // Makes the instance data and the shared RAM inaccessible, as the monitor's freeing them
    // after the destructor would: from then on a library access to either faults at once.
    void RevokeMemory();

    // PCI function and its configuration space.
    PPDMPCIDEV pci() const { return pci_; }
    uint8_t Config8(unsigned offset) const;
    uint16_t Config16(unsigned offset) const;
    uint32_t Config32(unsigned offset) const;
    const Region& region(unsigned i) const { return regions_[i]; }
    const std::vector<MmioRegistration>& mmioRegistrations() const { return mmio_; }
    // Every helper call the device has made so far, with all its arguments (a copy).
    HelperCalls calls() const;

    // Places region i at a guest address: calls its map callback and returns its status.
    int Place(unsigned i, RTGCPHYS address);
    // Places every declared region at addresses the monitor chooses.
    int PlaceAll();
    // The shared RAM of region i as this process sees it.
    uint8_t* Shared(unsigned i) const { return static_cast<uint8_t*>(regions_[i].ram); }

    // Guest accesses to the register window, by offset from region 0's address.
    int Read(uint32_t offset, void* value, unsigned cb);
    int Write(uint32_t offset, const void* value, unsigned cb);
    uint32_t Read32(uint32_t offset);  // the value; a failed read gives 0xDEADBEEF
    int Write32(uint32_t offset, uint32_t value);
    // The handlers registered for region 0's address, for callers that time the device alone:
    // calling them skips the monitor's dispatch. Null handlers when none are registered there.
    struct WindowHandlers {
        PPDMDEVINS ins;
        void* pvUser;
        RTGCPHYS base;  // region 0's address
        PFNIOMMMIOREAD read;
        PFNIOMMMIOWRITE write;
    };
    WindowHandlers Window() const;
    // Calls the window's handlers directly with any guest-physical address.
    int RawRead(RTGCPHYS address, void* value, unsigned cb);
    int RawWrite(RTGCPHYS address, const void* value, unsigned cb);
    // Calls the device's I/O-port handlers directly with any port, also one outside its range.
    int RawPortRead(RTIOPORT port, uint32_t* value, unsigned cb);
    int RawPortWrite(RTIOPORT port, uint32_t value, unsigned cb);

    // Interrupt line. Under IrqRecording::kCountOnly the history stays empty; irqLevel,
    // irqSetCount and the two waits answer (the waits poll the counters). The count is never
    // cleared there: a caller takes the difference of two counts.
    int irqLevel() const;
    std::vector<int> irqHistory() const;  // every level set, in order
    size_t irqSetCount() const;
    void ClearIrqHistory();
    // Waits until the line has the level; false after the time limit.
    bool WaitIrqLevel(int level, DWORD timeoutMs) const;
    // Waits until the line has been set at least n times in all.
    bool WaitIrqSetCount(size_t n, DWORD timeoutMs) const;

    // What the guest would see at the moment of a set-interrupt call. The observer runs on the
    // device's own calling thread inside every set-interrupt call (IrqRecording::kHistory only),
    // before the level is recorded, and returns what it read (shared words, registers); the
    // monitor keeps one snapshot per call, in the order of irqHistory. An order the device must
    // keep (a word written before the line is raised) is then asserted on every run, not left to
    // a race. Set it before the device can raise the line; null stops observing.
    struct IrqSnapshot {
        int level;
        std::vector<uint32_t> seen;
    };
    using IrqObserver = std::function<std::vector<uint32_t>(int level)>;
    void ObserveIrq(IrqObserver observer);
    std::vector<IrqSnapshot> irqSnapshots() const;

  private:
    friend class Monitor;
    friend struct HelperOps;
    Device(Monitor* monitor, PCPDMDEVREG reg);
    // One calling thread's count of set calls. Each thread counts in a counter of its own, so a
    // count is one plain store and stays exact whatever threads set the line; the counters sit a
    // cache line apart so that two setters do not share one.
    struct IrqCounter {
        std::atomic<DWORD> owner{0};  // thread id; 0: free
        std::atomic<size_t> sets{0};
        char pad[64 - sizeof(std::atomic<DWORD>) - sizeof(std::atomic<size_t>)];
    };
    static constexpr int kIrqCounters = 16;

    Monitor* monitor_;
    PCPDMDEVREG reg_;
    uint32_t ledgerId_;
    void* block_ = nullptr;  // the instance's allocation
    PPDMDEVINS ins_ = nullptr;
    bool constructed_ = false;
    bool destructed_ = false;
    int constructStatus_ = 0;
    PPDMPCIDEV pci_ = nullptr;
    Region regions_[6];
    std::vector<MmioRegistration> mmio_;
    int mappingRegion_ = -1;  // the region whose map callback runs
    std::vector<void*> ramAllocations_;

    mutable std::mutex callsMutex_;  // calls may come from any thread
    HelperCalls calls_;

    mutable std::mutex irqMutex_;
    mutable std::condition_variable irqChanged_;
    int irqLevel_ = 0;
    std::vector<int> irqHistory_;
    std::shared_ptr<const IrqObserver> irqObserver_;
    std::vector<IrqSnapshot> irqSnapshots_;
    // IrqRecording::kCountOnly
    bool countOnly_;
    std::atomic<int> countedLevel_{0};
    IrqCounter irqCounters_[kIrqCounters];
    std::atomic<size_t> overflowSets_{0};  // threads beyond kIrqCounters share this one
};

class Monitor {
  public:
    Monitor();
    // Destroys every device still constructed, then frees their memory.
    ~Monitor();
    Monitor(const Monitor&) = delete;
    Monitor& operator=(const Monitor&) = delete;

    // Registration: calls VBoxDevicesRegister. The register operation keeps every record offered,
    // refused ones included, and answers recordStatus, or the chosen refusal for the Nth record
    // (1-based).
    int Register(uint32_t version = 0x00080000);
    void RefuseRecord(int nth, int status);
    void SetRecordStatus(int status) { recordStatus_ = status; }
    const std::vector<PCPDMDEVREG>& offered() const { return offered_; }
    // The registration callbacks handed to VBoxDevicesRegister.
    PDMDEVREGCB* callbacks() { return &callbacks_; }
    // A record of the library by device name; registers first if needed. Null if none.
    PCPDMDEVREG Record(const std::string& name);

    // Builds an instance of the named device over zero-filled instance data and calls its
    // constructor; the device is returned whatever the constructor answered. A record whose
    // cbInstance is not a multiple of 8 is not constructed (constructStatus kErrBadArgs): its data
    // could not both end at the guard page and start 8-aligned as PDMDEVINS requires.
    Device& Construct(const std::string& name, int iInstance = 0);
    // The same for a record that is not the library's, such as a test's own device.
    Device& ConstructRecord(PCPDMDEVREG reg, int iInstance = 0);
    // Construct, then place every declared region, as the monitor does before the guest runs.
    Device& ConstructAndPlace(const std::string& name);

    // Failure injection: the Nth call (1-based, counted over this monitor's life) of the operation
    // answers status. A status of 0 or above is answered after the operation was carried out.
    void FailCall(Op op, int nth, int status);
    int CallCount(Op op) const;

    // Chosen before the devices are constructed.
    void SetIrqRecording(IrqRecording recording) { irqRecording_ = recording; }
    // Shared RAM registered from now on is handed filled with the byte instead of zeros, as a
    // monitor that does not clear it would, so that a test sees which bytes a device writes.
    void FillSharedRam(uint8_t pattern) { sharedRamFill_ = pattern; }

    // Guest accesses by guest-physical address and by port.
    int MmioRead(RTGCPHYS address, void* value, unsigned cb);
    int MmioWrite(RTGCPHYS address, const void* value, unsigned cb);
    int PortRead(RTIOPORT port, uint32_t* value, unsigned cb);
    int PortWrite(RTIOPORT port, uint32_t value, unsigned cb);

    // The helper table handed to the devices recorded that way.
    static const PDMDEVHLPR3* HelperTable(IrqRecording recording = IrqRecording::kHistory);

  private:
    friend class Device;
    friend struct HelperOps;
    struct MmioRange {
        Device* device;
        int region;
        RTGCPHYS start, size;
        void* pvUser;
        PFNIOMMMIOWRITE write;
        PFNIOMMMIOREAD read;
    };
    struct PortRange {
        Device* device;
        RTIOPORT first, count;
        void* pvUser;
        PFNIOMIOPORTOUT out;
        PFNIOMIOPORTIN in;
        std::string description;
    };
    struct Injection {
        Op op;
        int nth;
        int status;
    };

    static int __cdecl RegisterRecord(PDMDEVREGCB* callbacks, PCPDMDEVREG reg);
    // Counts the call and answers an injected status, if one is due.
    bool Injected(Op op, int* status);
    bool FindMmio(RTGCPHYS address, MmioRange* found) const;
    bool FindPort(RTIOPORT port, PortRange* found) const;
    bool FindDevicePorts(const Device* device, PortRange* found) const;  // its first range
    RTGCPHYS AllocateGuestRange(RTGCPHYS size);

    struct Callbacks : PDMDEVREGCB {
        Monitor* monitor;
    } callbacks_;
    std::vector<PCPDMDEVREG> offered_;
    bool registered_ = false;
    int refuseNth_ = 0;
    int refuseStatus_ = 0;
    int recordStatus_ = 0;
    int sharedRamFill_ = -1;  // -1: zeros

    mutable std::mutex mutex_;  // guards the tables below against callers on other threads
    std::vector<std::unique_ptr<Device>> devices_;
    std::vector<MmioRange> mmio_;
    std::vector<PortRange> ports_;
    std::vector<Injection> injections_;
    int calls_[static_cast<int>(Op::kCount)] = {};
    uint32_t nextDevNo_ = 1;
    IrqRecording irqRecording_ = IrqRecording::kHistory;
    RTGCPHYS nextGuestAddress_ = 0x80000000ull;
};

}  // namespace tb
