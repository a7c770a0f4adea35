// The frame every PCI device of the library is built on: the head of its instance data, its
// configuration header, the order in which it registers itself and its regions with the monitor,
// the two region map callbacks, the register access rule and the interrupt line.
//
// A device's instance data begins with a PciDeviceHeader named header. A device describes itself
// once, in a constant PciDesc (identity, regions, map callbacks, how construction failures
// are logged) and a PciWindow (its decode table and how refusals are logged); the frame does the
// rest the same way for every device.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/pdmdev.h"

// The first member of every PCI device's instance data.
struct PciDeviceHeader {
    PDMPCIDEV pciDev;   // configuration space first; the monitor owns the rest
    PPDMDEVINS devIns;  // owner, stored before the function is registered
    uint64_t mmioBase;  // guest-physical base of region 0; 0 until first placed
};

// Standard type-0 configuration header offsets the devices write.
namespace pci_config {
constexpr unsigned kVendorId = 0x00;
constexpr unsigned kDeviceId = 0x02;
constexpr unsigned kCommand = 0x04;
constexpr unsigned kStatus = 0x06;
constexpr unsigned kRevisionId = 0x08;
constexpr unsigned kClassCode = 0x09;  // programming interface, subclass, base class
constexpr unsigned kBar0 = 0x10;
constexpr unsigned kSubsystemVendorId = 0x2c;
constexpr unsigned kSubsystemId = 0x2e;
constexpr unsigned kInterruptLine = 0x3c;
constexpr unsigned kInterruptPin = 0x3d;

constexpr uint16_t kCommandMemoryAndBusMaster = 0x0006;
constexpr uint16_t kStatusFastBackToBack = 0x0080;
constexpr uint8_t kInterruptLineUnassigned = 0xff;
constexpr uint8_t kPinIntA = 1;
constexpr uint8_t kPinNone = 0;
}  // namespace pci_config

constexpr uint32_t kPciWindowSize = 0x40;  // region 0: 64 bytes of registers
constexpr uint32_t kPciMaxSharedRegions = 2;

// How a device's construction failures are logged.
enum class PciConstructLog {
    kPlain,   // "Cannot register PCI device: %d" and its three siblings
    kAudio,   // the same lines behind "audio: "
    kSilent,  // nothing: the status alone is returned
};

// Optional work right after a region's shared RAM is registered, before the next region's, such
// as filling a shared region the guest reads from its first access.
using PciSharedRamReady = void (*)(PPDMDEVINS pDevIns, uint32_t region);

namespace pci_detail {
// What the frame needs of a device, whatever its state type: built by PciDesc below.
struct DeviceDesc {
    const char* name = nullptr;  // device name: every description handed to the monitor
    uint16_t vendorId = 0;
    uint16_t deviceId = 0;
    uint16_t command = 0;
    uint8_t interruptPin = pci_config::kPinNone;
    uint32_t sharedRegionCount = 0;  // regions 1 and, where the device has it, 2
    uint32_t sharedRegionSizes[kPciMaxSharedRegions] = {};
    PFNPCIIOREGIONMAP mapWindow = nullptr;  // region 0
    PFNPCIIOREGIONMAP mapShared = nullptr;  // every shared region
    PciConstructLog constructLog = PciConstructLog::kPlain;
    PciSharedRamReady sharedRamReady = nullptr;
};
}  // namespace pci_detail

// A device's description, one named call per field, usable as a constexpr constant:
//
//   constexpr auto kInputDesc = PciDesc<InputState>(kName)
//                                   .Vendor(0x7E51)
//                                   .Device(0x1000)
//                                   .Command(pci_config::kCommandMemoryAndBusMaster)
//                                   .Pin(pci_config::kPinIntA)
//                                   .Shared(kInputRingSize, &InputState::ring)
//                                   .Window(InputMapMmio)
//                                   .SharedMap(InputMapShmem);
//
// Each Shared call adds the next region (1, then 2) and names the void* of the device's own
// state that receives its RAM; a third does not compile in a constant. Fields not given stay as
// the configuration space starts: command 0, no interrupt pin, no shared region, plain logging.
template <typename State>
class PciDesc {
  public:
    constexpr explicit PciDesc(const char* name) { frame_.name = name; }

    constexpr PciDesc Vendor(uint16_t id) const { return With(&Frame::vendorId, id); }
    constexpr PciDesc Device(uint16_t id) const { return With(&Frame::deviceId, id); }
    constexpr PciDesc Command(uint16_t command) const { return With(&Frame::command, command); }
    constexpr PciDesc Pin(uint8_t pin) const { return With(&Frame::interruptPin, pin); }
    constexpr PciDesc Shared(uint32_t size, void* State::*address) const {
        PciDesc d = *this;
        const uint32_t i = d.frame_.sharedRegionCount;
        if (i >= kPciMaxSharedRegions) {
            // Not a constant expression: a third region does not compile in a constant, and a
            // descriptor built at run time keeps its two instead of writing past its arrays.
            TooManySharedRegions();
            return d;
        }
        d.frame_.sharedRegionCount = i + 1;
        d.frame_.sharedRegionSizes[i] = size;
        d.addresses_[i] = address;
        return d;
    }
    constexpr PciDesc Window(PFNPCIIOREGIONMAP map) const { return With(&Frame::mapWindow, map); }
    constexpr PciDesc SharedMap(PFNPCIIOREGIONMAP map) const {
        return With(&Frame::mapShared, map);
    }
    constexpr PciDesc Log(PciConstructLog log) const { return With(&Frame::constructLog, log); }
    constexpr PciDesc OnSharedRamReady(PciSharedRamReady ready) const {
        return With(&Frame::sharedRamReady, ready);
    }

    constexpr const pci_detail::DeviceDesc& frame() const { return frame_; }
    // The void* of the state that receives shared region index + 1's RAM.
    constexpr void* State::*address(uint32_t index) const { return addresses_[index]; }

  private:
    static void TooManySharedRegions() {}
    using Frame = pci_detail::DeviceDesc;
    template <typename T>
    constexpr PciDesc With(T Frame::*field, T value) const {
        PciDesc d = *this;
        d.frame_.*field = value;
        return d;
    }

    Frame frame_;
    void* State::*addresses_[kPciMaxSharedRegions] = {};
};

// The frame finds a device's header at the start of its instance data.
template <typename State>
constexpr bool PciHeaderLeads() {
    return offsetof(State, header) == 0;
}

// Body of a shared-RAM map callback: shows the region's RAM to the guest at the address.
int PciMapShared(PPDMDEVINS pDevIns, PPDMPCIDEV pPciDev, uint32_t region, RTGCPHYS address);

namespace pci_detail {
// sharedRam[i] receives shared region i + 1's RAM.
int Construct(PPDMDEVINS pDevIns, const DeviceDesc& desc, void** const sharedRam[]);
int MapWindow(PPDMDEVINS pDevIns, RTGCPHYS address, RTGCPHYS size, PFNIOMMMIOWRITE write,
              PFNIOMMMIOREAD read, const char* name);
}  // namespace pci_detail

// The two entries below cast the instance data to PciDeviceHeader; their State argument lets the
// compiler check that the header leads the device's state.

// Steps 1 to 6 of every PCI device's construction: store the owner, write the configuration
// header, register the function and each region's shared RAM, declare the window and the shared
// regions. Stops at the first failure, logs it and returns the monitor's status unchanged;
// nothing registered before is undone.
template <typename State>
int PciConstruct(PPDMDEVINS pDevIns, const PciDesc<State>& desc) {
    static_assert(PciHeaderLeads<State>(), "the PciDeviceHeader leads the device state");
    State& state = *PDMINS_2_DATA<State>(pDevIns);
    void** sharedRam[kPciMaxSharedRegions] = {};
    for (uint32_t i = 0; i < desc.frame().sharedRegionCount; ++i) {
        sharedRam[i] = &(state.*desc.address(i));
    }
    return pci_detail::Construct(pDevIns, desc.frame(), sharedRam);
}

// Body of a register-window map callback: registers the handlers for the range and, on success,
// moves mmioBase there. Returns the monitor's status.
template <typename State>
int PciMapWindow(PPDMDEVINS pDevIns, RTGCPHYS address, RTGCPHYS size, PFNIOMMMIOWRITE write,
                 PFNIOMMMIOREAD read, const char* name) {
    static_assert(PciHeaderLeads<State>(), "the PciDeviceHeader leads the device state");
    return pci_detail::MapWindow(pDevIns, address, size, write, read, name);
}

// Sets the device's interrupt line (pin 1 devices only). Inline: a device may set its line on
// every message it hands the guest.
inline void PciSetIrq(const PciDeviceHeader& header, int level) {
    PPDMDEVINS devIns = header.devIns;
    devIns->pHlpR3->pfnPCISetIrq(devIns, nullptr, 0, level);
}

// ---------------------------------------------------------------------------------------------
// Register window

enum class PciRefusal {
    kReadSize,     // a read of other than 4 bytes
    kReadOffset,   // a read of an offset without register
    kWriteSize,    // a write of other than 4 bytes
    kWriteOffset,  // a write of an offset without register
};

// Logs one refused access; the offset is from the window base, the address guest-physical.
using PciRefusalLog = void (*)(PciRefusal refusal, unsigned cb, uint64_t offset, RTGCPHYS address);

// An offset or an address as every refusal line prints it ("%ld"): its low 32 bits, signed.
long PciLogLow32(uint64_t value);

// The refusal lines of the input, frame-buffer and sensor devices.
void PciLogRefusal(PciRefusal refusal, unsigned cb, uint64_t offset, RTGCPHYS address);

// One register of a window; a direction without handler is refused. A write whose work can fail
// gives writeStatus instead of write, and its status is the access's answer.
template <typename State>
struct PciRegister {
    uint32_t offset;
    uint32_t (*read)(State& state);
    void (*write)(State& state, uint32_t value);
    int (*writeStatus)(State& state, uint32_t value) = nullptr;
};

template <typename State>
struct PciWindow {
    const PciRegister<State>* registers;
    size_t count;
    PciRefusalLog logRefusal;  // null: refusals are silent
    // Optional answers for offsets without a register, instead of refusing them.
    bool (*readUnlisted)(State& state, uint64_t offset, uint32_t* value);
    bool (*writeUnlisted)(State& state, uint64_t offset, uint32_t value);
};

namespace pci_detail {
uint64_t WindowOffset(const PciDeviceHeader& header, RTGCPHYS address);
int RefuseRead(PciRefusalLog log, PciRefusal refusal, void* pv, unsigned cb, uint64_t offset,
               RTGCPHYS address);
int RefuseWrite(PciRefusalLog log, PciRefusal refusal, unsigned cb, uint64_t offset,
                RTGCPHYS address);
void Store32(void* pv, uint32_t value);
uint32_t Load32(const void* pv);
}  // namespace pci_detail

// The register access rule: only 4-byte accesses (the size is tested first) at the offsets the
// table serves in that direction; a refused read leaves zeros in the requested bytes; both
// refusals answer -2.
template <typename State>
int PciWindowRead(const PciWindow<State>& window, PPDMDEVINS pDevIns, RTGCPHYS address, void* pv,
                  unsigned cb) {
    static_assert(PciHeaderLeads<State>(), "the PciDeviceHeader leads the device state");
    State& state = *PDMINS_2_DATA<State>(pDevIns);
    const uint64_t offset = pci_detail::WindowOffset(state.header, address);
    if (cb != 4) {
        return pci_detail::RefuseRead(window.logRefusal, PciRefusal::kReadSize, pv, cb, offset,
                                      address);
    }
    for (size_t i = 0; i < window.count; ++i) {
        const PciRegister<State>& reg = window.registers[i];
        if (reg.offset == offset && reg.read != nullptr) {
            pci_detail::Store32(pv, reg.read(state));
            return VINF_SUCCESS;
        }
    }
    uint32_t value = 0;
    if (window.readUnlisted != nullptr && window.readUnlisted(state, offset, &value)) {
        pci_detail::Store32(pv, value);
        return VINF_SUCCESS;
    }
    return pci_detail::RefuseRead(window.logRefusal, PciRefusal::kReadOffset, pv, cb, offset,
                                  address);
}

template <typename State>
int PciWindowWrite(const PciWindow<State>& window, PPDMDEVINS pDevIns, RTGCPHYS address,
                   const void* pv, unsigned cb) {
    static_assert(PciHeaderLeads<State>(), "the PciDeviceHeader leads the device state");
    State& state = *PDMINS_2_DATA<State>(pDevIns);
    const uint64_t offset = pci_detail::WindowOffset(state.header, address);
    if (cb != 4) {
        return pci_detail::RefuseWrite(window.logRefusal, PciRefusal::kWriteSize, cb, offset,
                                       address);
    }
    const uint32_t value = pci_detail::Load32(pv);
    for (size_t i = 0; i < window.count; ++i) {
        const PciRegister<State>& reg = window.registers[i];
        if (reg.offset == offset && reg.writeStatus != nullptr) {
            return reg.writeStatus(state, value);
        }
        if (reg.offset == offset && reg.write != nullptr) {
            reg.write(state, value);
            return VINF_SUCCESS;
        }
    }
    if (window.writeUnlisted != nullptr && window.writeUnlisted(state, offset, value)) {
        return VINF_SUCCESS;
    }
    return pci_detail::RefuseWrite(window.logRefusal, PciRefusal::kWriteOffset, cb, offset,
                                   address);
}
