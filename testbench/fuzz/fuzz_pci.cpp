// The guest actions that every PCI device of the library takes: its register window, the
// placement of its regions and its shared RAM, each as a hostile guest would use them.
#include <cstring>

#include "testbench/fuzz/fuzz.h"

namespace fuzz {

namespace {

// Declared shared regions: 1 and, where the device has it, 2.
unsigned PickSharedRegion(Run& run) {
    unsigned regions[5];
    unsigned n = 0;
    for (unsigned i = 1; i < 6; ++i) {
        if (run.SharedSize(i) != 0) {
            regions[n++] = i;
        }
    }
    return n == 0 ? 0 : regions[run.rng().Below(n)];
}

// A register offset of the window: mostly the 16 words, sometimes unaligned or just past it.
uint32_t WindowOffset(Rng& rng) {
    if (rng.OneIn(8)) {
        return rng.Below(0x48);
    }
    return 4 * rng.Below(16);
}

void WindowRead(Run& run) {
    run.Read32(WindowOffset(run.rng()), nullptr);
}

void WindowWrite(Run& run) {
    const uint32_t offset = WindowOffset(run.rng());
    run.Write32(offset, run.rng().Value32());
}

void RawRead(Run& run) {
    const RTGCPHYS address = run.AddressAroundWindow();
    run.Read(address, run.rng().Size(), nullptr);
}

void RawWrite(Run& run) {
    const RTGCPHYS address = run.AddressAroundWindow();
    const unsigned cb = run.rng().Size();
    run.Write(address, cb, run.rng().Value64());
}

// Moves the window: to a fresh place, or to one the monitor refuses (the end of the address
// space, where the range would wrap) or would never choose (0, unaligned, above 4 GiB). A
// refused placement leaves the window unreachable, so it is placed afresh at once.
void PlaceWindow(Run& run) {
    static const RTGCPHYS kOdd[] = {
        0, 0xFFFFFFFFFFFFFFC0ull, 0xFFFFFFFFFFFFFFF0ull, 0x100000000ull, 0xFFFFFFC0ull, 0x12345};
    Rng& rng = run.rng();
    int status = 0;
    switch (rng.Below(4)) {
        case 0:
            status = run.Place(0, rng.Pick(kOdd));
            break;
        case 1:
            status = run.Place(0, rng.Next());
            break;
        default:
            status = run.PlaceFresh(0);
            break;
    }
    if (status < 0) {
        run.PlaceFresh(0);
    }
}

// The monitor refuses the MMIO registration of a placement: the window keeps its base.
void PlaceWindowRefused(Run& run) {
    tb::Monitor& monitor = run.monitor();
    const int next = monitor.CallCount(tb::Op::MMIORegister) + 1;
    const int status = -1 - static_cast<int>(run.rng().Below(100));
    run.Note("refuse next MMIO registration (status)", static_cast<uint32_t>(status));
    monitor.FailCall(tb::Op::MMIORegister, next, status);
    run.PlaceFresh(0);
    run.PlaceFresh(0);
}

void PlaceShared(Run& run) {
    const unsigned region = PickSharedRegion(run);
    if (region == 0) {
        return;
    }
    Rng& rng = run.rng();
    if (rng.OneIn(4)) {
        tb::Monitor& monitor = run.monitor();
        monitor.FailCall(tb::Op::MMIOExMap, monitor.CallCount(tb::Op::MMIOExMap) + 1, -5);
        run.Note("refuse next shared-RAM mapping");
    }
    if (rng.OneIn(2)) {
        run.Place(region, rng.Next());
    } else {
        run.PlaceFresh(region);
    }
}

void SharedStore(Run& run) {
    const unsigned region = PickSharedRegion(run);
    if (region == 0) {
        return;
    }
    Rng& rng = run.rng();
    const size_t size = run.SharedSize(region);
    // Half of the stores go to the first page, where most devices keep their fields.
    const size_t offset = rng.OneIn(2) ? rng.Below(0x1000) : rng.Below(static_cast<uint32_t>(size));
    if (rng.OneIn(4)) {
        run.Poke8(region, offset, static_cast<uint8_t>(rng.Next32()));
    } else {
        run.Poke32(region, offset, rng.Value32());
    }
}

void SharedFill(Run& run) {
    const unsigned region = PickSharedRegion(run);
    if (region == 0) {
        return;
    }
    Rng& rng = run.rng();
    const size_t size = run.SharedSize(region);
    const size_t offset = rng.Below(static_cast<uint32_t>(size));
    size_t length = 1 + rng.Below(0x1000);
    if (length > size - offset) {
        length = size - offset;
    }
    static const int kBytes[] = {0x00, 0xFF, 0x7F, 0x80};
    const int byte = rng.Pick(kBytes);
    run.Note("shared fill (region, offset, length)", region, offset, length);
    std::memset(run.Shared(region) + offset, byte, length);
}

}  // namespace

std::vector<Action> PciActions() {
    return {
        {"window read", 20, WindowRead},
        {"window write", 20, WindowWrite},
        {"raw read", 15, RawRead},
        {"raw write", 15, RawWrite},
        {"place window", 2, PlaceWindow, false},
        {"place window, refused", 1, PlaceWindowRefused, false},
        {"place shared region", 2, PlaceShared, false},
        {"shared store", 10, SharedStore},
        {"shared fill", 1, SharedFill},
    };
}

std::vector<const char*> PciConstructFormats() {
    return {
        "Cannot register PCI device: %d",
        "Cannot register PCI shared memory: %d",
        "Cannot register PCI MMIO region: %d",
        "Cannot register PCI shared memory region: %d",
    };
}

std::vector<const char*> PciRefusalFormats() {
    return {
        "Cannot read %d bytes at IOMEM offset %ld",
        "Cannot read IOMEM offset %ld",
        "Cannot write %d bytes at IOMEM offset %ld",
        "Cannot write IOMEM offset %ld",
    };
}

}  // namespace fuzz
