// The audio device's construction: its PCI identity, region and area addresses, its log lines,
// failed monitor steps, and the back end: found only where the loader's safe search looks, both
// entry points required, initialised once, its failure failing the construction.
#include <windows.h>

#include <ostream>
#include <string>

#include "testbench/child_process.h"
#include "testbench/failing_import.h"
#include "testbench/pci_checks.h"
#include "tests/audio/audio_fixture.h"

namespace {

using namespace audio_test;

// Constructs the device with a working back end and checks what the guest and the monitor can see
// of it, then the addresses and events in its own state.
TEST(AudioConstruction, WritesItsIdentityDeclaresItsRegionsAndSetsItsAreas) {
    UseFullBackEnd();
    tb::Monitor monitor;
    tb::Device& dev = monitor.ConstructAndPlace("orvaudio");
    ASSERT_EQ(0, dev.constructStatus());

    tb::ExpectPciIdentity(dev, 0x7E51, 0x100D, 0x0006, 1);
    tb::ExpectPciHelperCalls(dev, "orvaudio", {0x41000});
    EXPECT_EQ(0u, dev.Config32(0x08)) << "revision and class code";
    EXPECT_EQ(0u, dev.Config32(0x2c)) << "subsystem ids";
    tb::ExpectPciRegions(dev, "orvaudio", {0x40, 0x41000});
    tb::ExpectPciWindow(dev, "orvaudio");

    const AudioState& s = *dev.State<AudioState>();
    uint8_t* region = dev.Shared(1);
    EXPECT_EQ(region, s.shmem);
    // Four areas lie 0x400 apart, from 0 to 0xC00. The capture buffer at 0x1000 has 0x20000 bytes
    // before the playback buffer at 0x21000, and the same again ends at 0x41000, the figure given
    // for the shared region above.
    EXPECT_EQ(region + 0x0, s.hostCommand);
    EXPECT_EQ(region + 0x400, s.guestCommandArea);
    EXPECT_EQ(region + 0x800, s.captureControl);
    EXPECT_EQ(region + 0xC00, s.playbackControl);
    EXPECT_EQ(region + 0x1000, s.captureBuffer);
    EXPECT_EQ(region + 0x21000, s.playbackBuffer);
    // Three distinct auto-reset events, none signalled.
    const HANDLE events[] = {s.hToGIntrAckEvent, s.gToHWaitEvent, s.gToHAckEvent};
    for (HANDLE event : events) {
        ASSERT_NE(nullptr, event);
        // A wait of 0 ms returns at once; WAIT_TIMEOUT shows that the event is not signalled.
        EXPECT_EQ(static_cast<DWORD>(WAIT_TIMEOUT), WaitForSingleObject(event, 0));
    }
    EXPECT_NE(events[0], events[1]);
    EXPECT_NE(events[1], events[2]);
    EXPECT_NE(events[0], events[2]);
    EXPECT_TRUE(dev.irqHistory().empty()) << "construction leaves the line alone";
    DestroyWithin(dev);
}

TEST(AudioConstruction, LogsOnlyItsSuccessAndInitialisesTheBackEndOnce) {
    UseFullBackEnd();
    tb::Monitor monitor;
    // Registers first and clears both records afterwards, so the exact comparisons below cover
    // construction alone.
    monitor.Register();
    Recorder::Clear();
    tb::LogClear();
    tb::Device& dev = monitor.ConstructAndPlace("orvaudio");
    ASSERT_EQ(0, dev.constructStatus());
    EXPECT_EQ((Lines{kSuccess}), tb::LogMessages());
    EXPECT_EQ(1u, Recorder::InitCalls());
    EXPECT_EQ(0u, Recorder::QueueCalls());

    // Clears the log but not the recorder: an init count that is still 1 shows that destruction
    // added no call.
    tb::LogClear();
    DestroyWithin(dev);
    EXPECT_TRUE(tb::LogMessages().empty()) << "the destructor logs nothing";
    EXPECT_EQ(1u, Recorder::InitCalls()) << "the back end is not told that the device ends";
}

using tb::FailedStep;

// A parameter names the monitor call to fail, which occurrence of it, the status it returns and
// the line expected. A null line marks a status that must not stop construction.
class AudioConstructionFails : public ::testing::TestWithParam<FailedStep> {};

// Negative statuses end construction, come back unchanged as its result and are put into the line:
// -5 gives "audio: Cannot register PCI device: -5". Positive ones, 3 and 7 here, give result 0 and
// the usual success line.
TEST_P(AudioConstructionFails, LogsTheAudioLineReturnsTheStatusAndPublishesNothing) {
    const FailedStep& step = GetParam();
    UseFullBackEnd();
    tb::Monitor monitor;
    Recorder::Clear();
    tb::Device& dev = tb::ConstructFailing(monitor, "orvaudio", step);

    if (step.line != nullptr) {
        EXPECT_EQ(step.status, dev.constructStatus());
        EXPECT_EQ((Lines{tb::Format(step.line, step.status)}), tb::LogMessages());
        // The back end is initialised after the monitor steps, so a failure in one of them must
        // leave it untouched.
        EXPECT_EQ(0u, Recorder::InitCalls()) << "construction stopped before the back end";
        EXPECT_EQ(nullptr, Audio().getPlaybackBuffer());
    } else {
        EXPECT_EQ(0, dev.constructStatus()) << "a positive status counts as success";
        EXPECT_EQ((Lines{kSuccess}), tb::LogMessages());
        EXPECT_NE(nullptr, Audio().getPlaybackBuffer());
    }
    DestroyWithin(dev);
}

// PCIIORegionRegister is called twice, for the MMIO region and then for the shared memory region,
// so the occurrence, 1 or 2, decides which of the two lines is expected. The last field becomes
// part of the test's name and must be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    EachStep, AudioConstructionFails,
    ::testing::Values(
        FailedStep{tb::Op::PCIRegister, 1, -5, "audio: Cannot register PCI device: %d",
                   "PciDevice"},
        FailedStep{tb::Op::MMIO2Register, 1, -8, "audio: Cannot register PCI shared memory: %d",
                   "SharedMemory"},
        FailedStep{tb::Op::PCIIORegionRegister, 1, -10,
                   "audio: Cannot register PCI MMIO region: %d", "MmioRegion"},
        FailedStep{tb::Op::PCIIORegionRegister, 2, -11,
                   "audio: Cannot register PCI shared memory region: %d", "SharedMemoryRegion"},
        FailedStep{tb::Op::PCIRegister, 1, 3, nullptr, "PciDevicePositive"},
        FailedStep{tb::Op::PCIIORegionRegister, 2, 7, nullptr, "SharedMemoryRegionPositive"}),
    [](const ::testing::TestParamInfo<FailedStep>& info) { return std::string(info.param.name); });

// The three events are made after the regions are declared, in this order; the first that cannot
// be made ends construction with its line and -1, before the back end is loaded. In a process of
// its own, where no audio device made the acknowledge event before.
struct EventFailure {
    const char* name;
    int nth;  // the CreateEventW call of the construction that fails
    // A printf format whose %d takes the last error of the failed call.
    const char* line;
};

// GoogleTest finds this by the parameter's type and prints the name in its messages instead of the
// raw bytes, so it has to stay in the type's namespace.
void PrintTo(const EventFailure& c, std::ostream* os) {
    *os << c.name;
}

class AudioEventFails : public ::testing::TestWithParam<EventFailure> {};

// Fails one of the three CreateEventW calls, then checks that the steps before it were done and
// those after it were not.
TEST_P(AudioEventFails, WithItsLineAndTheLastError) {
    TB_RUN_IN_CHILD(L"Android_5");
    const EventFailure& c = GetParam();
    UseFullBackEnd();
    tb::Monitor monitor;
    monitor.Register();
    Recorder::Clear();
    tb::LogClear();
    // Declared outside the block because the device is examined after the failing import has gone
    // out of scope. Registration is done before the block, so nth counts from the start of
    // construction.
    tb::Device* dev = nullptr;
    {
        const tb::FailingCreateEvent failing(c.nth, ERROR_NO_SYSTEM_RESOURCES);
        // Stops here if the import was not replaced, since construction would then succeed and the
        // checks below would mislead.
        ASSERT_TRUE(failing.armed());
        dev = &monitor.Construct("orvaudio");
    }
    EXPECT_EQ(-1, dev->constructStatus());
    EXPECT_EQ((Lines{tb::Format(c.line, static_cast<int>(ERROR_NO_SYSTEM_RESOURCES))}),
              tb::LogMessages());
    EXPECT_EQ(2, monitor.CallCount(tb::Op::PCIIORegionRegister)) << "the regions came first";
    const AudioState& s = *dev->State<AudioState>();
    EXPECT_EQ(dev->Shared(1) + 0x21000, s.playbackBuffer) << "the areas are set before";
    // Listed in the order of creation, which the loop relies on.
    const HANDLE events[] = {s.hToGIntrAckEvent, s.gToHWaitEvent, s.gToHAckEvent};
    for (int i = 0; i < 3; ++i) {
        // For nth = 2 the first event must exist, and the second and third must still be null.
        EXPECT_EQ(i + 1 < c.nth, events[i] != nullptr) << "event " << i + 1;
    }
    EXPECT_EQ(0u, Recorder::InitCalls());
    EXPECT_EQ(nullptr, Audio().getPlaybackBuffer());
}

INSTANTIATE_TEST_SUITE_P(
    EachEvent, AudioEventFails,
    ::testing::Values(
        EventFailure{"IntrAck", 1, "audio: Cannot create h_to_g IntrAckEvent. Err = %d"},
        EventFailure{"GToHWait", 2, "audio: Cannot create g_to_h wait event. Err = %d"},
        EventFailure{"GToHAck", 3, "audio: Cannot create g_to_h ack event. Err = %d"}),
    [](const ::testing::TestParamInfo<EventFailure>& info) {
        return std::string(info.param.name);
    });

// The back end's own result follows another rule than the monitor's statuses: a positive 3 fails
// the construction here. The device returns -1, and the 3 shows up in the log line alone.
TEST(AudioConstruction, FailsWhenTheBackEndInitialisationFails) {
    UseFullBackEnd();
    const audio_double::ScopedInitResult result(3);
    tb::Monitor monitor;
    monitor.Register();
    Recorder::Clear();
    tb::LogClear();
    tb::Device& dev = monitor.Construct("orvaudio");
    EXPECT_EQ(-1, dev.constructStatus());
    EXPECT_EQ((Lines{tb::Format(kInitFailedLine, 3)}), tb::LogMessages());
    // The single call shows that initialisation was tried and not repeated after it failed.
    EXPECT_EQ(1u, Recorder::InitCalls());

    // A failed device is not served: no addresses, no sender waits, no command reaches the back
    // end even if the monitor placed the window.
    EXPECT_EQ(nullptr, Audio().allocCaptureBuffer(16));
    EXPECT_EQ(nullptr, Audio().allocCaptureControl());
    SendReturningAtOnce(9);
    EXPECT_TRUE(dev.irqHistory().empty());
    // Places the windows so that the write below gets as far as the device. The write itself is
    // accepted with 0; what must not happen is a queued command.
    ASSERT_EQ(0, dev.PlaceAll());
    EXPECT_EQ(0, dev.Write32(kRegGuestCommand, 1));
    EXPECT_EQ(0u, Recorder::QueueCalls());
}

// The variants below run in fresh processes: a process keeps the first back end it loaded.

struct Variant {
    // The folder from which the library is to be loaded, holding a build that lacks one of the two
    // entry points.
    const wchar_t* folder;
    const char* missing;  // the entry point the variant lacks
    const char* present;  // the one it has
};

void PrintTo(const Variant& v, std::ostream* os) {
    *os << "lacking " << v.missing;
}

class AudioBackEndLacking : public ::testing::TestWithParam<Variant> {};

// The library loads but one entry point is missing. The device must notice this before it calls
// the other one, so no initialisation is recorded even where that entry point exists.
TEST_P(AudioBackEndLacking, AnEntryPointFailsWithOneLineAndNothingIsCalled) {
    TB_RUN_IN_CHILD(L"Android_5");
    const Variant& v = GetParam();
    ASSERT_TRUE(tb::UseDllDirectory(v.folder));
    tb::Monitor monitor;
    monitor.Register();
    tb::LogClear();
    tb::Device& dev = monitor.Construct("orvaudio");
    EXPECT_EQ(-1, dev.constructStatus());
    // The module has to be loaded for the look-up that follows; this also tells the case apart
    // from a library that was not found.
    ASSERT_TRUE(Recorder::Loaded());
    // Looks up the entry point that exists, because the log line prints its address.
    void* present = reinterpret_cast<void*>(GetProcAddress(Recorder::Module(), v.present));
    ASSERT_NE(nullptr, present);
    // The line prints the address of the init function first and of the queue function second,
    // with null for the missing one. When init is missing, the look-up of the other succeeds, yet
    // the same error code is expected, so a successful look-up must leave the earlier error in
    // place.
    const bool initMissing = std::string(v.missing) == "AudioInitCmdHandler";
    // The last error is the one left after both look-ups.
    EXPECT_EQ((Lines{tb::Format(kMissingLine, kBackEnd, static_cast<int>(ERROR_PROC_NOT_FOUND),
                                initMissing ? nullptr : present, initMissing ? present : nullptr)}),
              tb::LogMessages());
    EXPECT_EQ(0u, Recorder::InitCalls());
    EXPECT_EQ(nullptr, Audio().getPlaybackBuffer());
    ASSERT_EQ(0, dev.PlaceAll());
    EXPECT_EQ(0, dev.Write32(kRegGuestCommand, 1));
    EXPECT_EQ(0u, Recorder::QueueCalls()) << "a failed device hands the back end nothing";
}

// The tests are named after the missing function, as in LackingAudioQueueCommand.
INSTANTIATE_TEST_SUITE_P(
    Variants, AudioBackEndLacking,
    ::testing::Values(Variant{audio_double::kNoQueue, "AudioQueueCommand", "AudioInitCmdHandler"},
                      Variant{audio_double::kNoInit, "AudioInitCmdHandler", "AudioQueueCommand"}),
    [](const ::testing::TestParamInfo<Variant>& info) {
        return "Lacking" + std::string(info.param.missing);
    });

// Expects construction to fail with the loader's "module not found" error and no such library in
// the process. Call it in a fresh process: a back end loaded earlier would still be there and
// defeat both checks.
void ExpectTheBackEndNotFound() {
    tb::Monitor monitor;
    monitor.Register();
    tb::LogClear();
    tb::Device& dev = monitor.Construct("orvaudio");
    EXPECT_EQ(-1, dev.constructStatus());
    EXPECT_EQ((Lines{tb::Format(kLoadFailedLine, kBackEnd, static_cast<int>(ERROR_MOD_NOT_FOUND))}),
              tb::LogMessages());
    EXPECT_FALSE(Recorder::Loaded());
}

// Sets no library folder, unlike the tests above, so the search has nothing to find.
TEST(AudioBackEnd, MissingLibraryFailsWithItsNameAndTheLoaderError) {
    TB_RUN_IN_CHILD(L"Android_5");
    ExpectTheBackEndNotFound();
}

// A back end planted in the current directory or along PATH is not the monitor's audio code.
TEST(AudioBackEnd, IsNotSearchedForInTheCurrentDirectoryOrAlongPath) {
    TB_RUN_IN_CHILD(L"Android_5");
    // Plants the complete variant, so a device that did pick it up would construct without error
    // and fail the expectations.
    const tb::PlantedDll planted(audio_double::kFull, audio_double::kModuleName);
    // Without this check the test would pass even if no library had been planted.
    ASSERT_TRUE(planted.planted());
    ExpectTheBackEndNotFound();
}

}  // namespace
