// The test monitor: loads orvdevices.dll the way the monitor's device manager does, registers its
// records, builds device instances over zero-filled instance data, serves the seven helper
// operations, places PCI regions, dispatches guest register and port accesses by address and
// records each device's interrupt line.
//
// Shared RAM and instance data sit between inaccessible guard pages, so an access outside a
// region faults at once. Accesses reach the handlers as the guest makes them, whatever size the
// registration flags ask for, so that the handlers' own refusals can be exercised.
#pragma once

#include <windows.h>

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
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
// for levels; kCountOnly keeps only the latest level and the number of calls, with no lock and no
// injection, so that a benchmark measures the device and not the monitor's bookkeeping.
enum class IrqRecording { kHistory, kCountOnly };

// Answers of the test monitor for requests it cannot serve.
constexpr int kErrNoRange = -1001;   // no handler at that guest address or port
constexpr int kErrBadArgs = -1002;   // a helper call the monitor rejects
constexpr int kErrNoRegion = -1003;  // the region was never registered

class Monitor;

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
    bool constructed() const { return constructed_; }

    // Calls the destructor (once); its status.
    int Destruct();

    // PCI function and its configuration space.
    PPDMPCIDEV pci() const { return pci_; }
    uint8_t Config8(unsigned offset) const;
    uint16_t Config16(unsigned offset) const;
    uint32_t Config32(unsigned offset) const;
    const Region& region(unsigned i) const { return regions_[i]; }
    const std::vector<MmioRegistration>& mmioRegistrations() const { return mmio_; }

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
    // Calls the window's handlers directly with any guest-physical address.
    int RawRead(RTGCPHYS address, void* value, unsigned cb);
    int RawWrite(RTGCPHYS address, const void* value, unsigned cb);

    // Interrupt line. Under IrqRecording::kCountOnly only irqLevel and irqSetCount answer.
    int irqLevel() const;
    std::vector<int> irqHistory() const;  // every level set, in order
    size_t irqSetCount() const;
    void ClearIrqHistory();
    // Waits until the line has the level; false after the time limit.
    bool WaitIrqLevel(int level, DWORD timeoutMs) const;
    // Waits until the line has been set at least n times in all.
    bool WaitIrqSetCount(size_t n, DWORD timeoutMs) const;

  private:
    friend class Monitor;
    friend struct HelperOps;
    Device(Monitor* monitor, PCPDMDEVREG reg);

    Monitor* monitor_;
    PCPDMDEVREG reg_;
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

    mutable std::mutex irqMutex_;
    mutable std::condition_variable irqChanged_;
    int irqLevel_ = 0;
    std::vector<int> irqHistory_;
    std::atomic<int> countedLevel_{0};  // IrqRecording::kCountOnly
    std::atomic<size_t> countedSets_{0};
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
    // constructor; the device is returned whatever the constructor answered.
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

    // Guest accesses by guest-physical address and by port.
    int MmioRead(RTGCPHYS address, void* value, unsigned cb);
    int MmioWrite(RTGCPHYS address, const void* value, unsigned cb);
    int PortRead(RTIOPORT port, uint32_t* value, unsigned cb);
    int PortWrite(RTIOPORT port, uint32_t value, unsigned cb);

    // The helper table handed to the devices.
    static const PDMDEVHLPR3* HelperTable();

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
    RTGCPHYS AllocateGuestRange(RTGCPHYS size);

    struct Callbacks : PDMDEVREGCB {
        Monitor* monitor;
    } callbacks_;
    std::vector<PCPDMDEVREG> offered_;
    bool registered_ = false;
    int refuseNth_ = 0;
    int refuseStatus_ = 0;
    int recordStatus_ = 0;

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
