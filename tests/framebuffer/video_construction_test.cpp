// The frame-buffer device's construction and destruction: its PCI identity and regions, the
// mirror section it creates (name, size, access rule), its log lines, failed steps, and what
// destruction releases.
#include <windows.h>

#include <aclapi.h>

#include <string>
#include <vector>

#include "testbench/construction_checks.h"
#include "testbench/failing_import.h"
#include "testbench/pci_checks.h"
#include "testbench/security_checks.h"
#include "tests/framebuffer/video_fixture.h"

namespace {

using namespace video_test;

constexpr char kSddl[] = "D:(A;OICI;0x1f001f;;;SY)(A;OICI;0x1f001f;;;BU)";

std::wstring OwnMirrorName() {
    return tb::VideoMirrorName(GetCurrentProcessId());
}

TEST(VideoConstruction, WritesItsIdentityAndDeclaresTheFrameBufferAtItsOwnSize) {
    tb::Monitor monitor;
    tb::Device& dev = monitor.ConstructAndPlace("orvvideo");
    ASSERT_EQ(0, dev.constructStatus());

    tb::ExpectPciIdentity(dev, 0x7E51, 0x1001, 0x0000, 0);
    tb::ExpectPciHelperCalls(dev, "orvvideo", {0x11ce000});
    EXPECT_TRUE(dev.calls().pciSetIrq.empty()) << "the frame buffer has no interrupt";
    EXPECT_EQ(0u, dev.Config32(0x08)) << "revision and class code";

    // The frame buffer's region is not raised to a power of two.
    tb::ExpectPciRegions(dev, "orvvideo", {0x40, 0x11ce000});
    tb::ExpectPciWindow(dev, "orvvideo");
    EXPECT_EQ(dev.Shared(1), dev.State<VideoState>()->frameBuffer);
}

TEST(VideoConstruction, LogsTheMirrorNameAndItsAccessRule) {
    tb::Monitor monitor;
    monitor.Register();
    tb::LogClear();
    tb::Device& dev = monitor.ConstructAndPlace("orvvideo");
    ASSERT_EQ(0, dev.constructStatus());
    EXPECT_EQ((Lines{tb::ConstructorLine(dev, "VideoConstruct"),
                     tb::Format("Using path %S for video memory", OwnMirrorName().c_str()),
                     "descStr = " + std::string(kSddl)}),
              tb::LogMessages());

    tb::LogClear();
    EXPECT_EQ(0, dev.Destruct());
    EXPECT_TRUE(tb::LogMessages().empty()) << "no enable, no thread, no line";
    EXPECT_EQ(0, monitor.CallCount(tb::Op::PCISetIrq));
}

TEST(VideoConstruction, MirrorIsANamedSectionOfTheFrameBufferSizeReadingZero) {
    tb::Monitor monitor;
    ASSERT_EQ(0, monitor.ConstructAndPlace("orvvideo").constructStatus());
    EXPECT_EQ(L"Local\\orvdevices-video-memory-" + std::to_wstring(GetCurrentProcessId()),
              OwnMirrorName());

    tb::MirrorClient mirror;
    DWORD error = 0;
    ASSERT_TRUE(mirror.Open(GetCurrentProcessId(), &error)) << error;
    MEMORY_BASIC_INFORMATION info = {};
    ASSERT_NE(0u, VirtualQuery(mirror.view(), &info, sizeof(info)));
    EXPECT_EQ(0x11ce000u, info.RegionSize);
    EXPECT_EQ(static_cast<DWORD>(MEM_MAPPED), info.Type);
    EXPECT_TRUE(AllZero(mirror.view(), 0, kBufferSize));

    HANDLE section = OpenFileMappingW(FILE_MAP_READ, FALSE, OwnMirrorName().c_str());
    ASSERT_NE(nullptr, section);
    EXPECT_EQ(nullptr, MapViewOfFile(section, FILE_MAP_READ, 0, 0, kBufferSize + 0x1000))
        << "no byte beyond 0x11ce000";
    CloseHandle(section);
}

// The access rule on the section itself: Local System, then the Users group, each with the
// section's full access and the two inheritance flags.
TEST(VideoConstruction, MirrorGrantsLocalSystemAndUsers) {
    tb::Monitor monitor;
    ASSERT_EQ(0, monitor.ConstructAndPlace("orvvideo").constructStatus());
    HANDLE section = OpenFileMappingW(READ_CONTROL | FILE_MAP_READ, FALSE, OwnMirrorName().c_str());
    ASSERT_NE(nullptr, section);
    PACL dacl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    ASSERT_EQ(static_cast<DWORD>(ERROR_SUCCESS),
              GetSecurityInfo(section, SE_KERNEL_OBJECT, DACL_SECURITY_INFORMATION, nullptr,
                              nullptr, &dacl, nullptr, &descriptor));
    tb::ExpectSharedObjectDacl(dacl, 0x1F001F);
    LocalFree(descriptor);
    CloseHandle(section);
}

// Milliseconds the device's destructor takes.
double TimedDestruct(tb::Device& dev, int* status) {
    LARGE_INTEGER frequency, start, end;
    QueryPerformanceFrequency(&frequency);
    QueryPerformanceCounter(&start);
    *status = dev.Destruct();
    QueryPerformanceCounter(&end);
    return static_cast<double>(end.QuadPart - start.QuadPart) * 1000.0 /
           static_cast<double>(frequency.QuadPart);
}

// Destruction gives the copy thread its 102 ms to leave, whether one runs or not, then releases
// the library's view and the section.
TEST(VideoConstruction, DestructionWaitsItsTimeThenReleasesTheViewAndTheSection) {
    for (bool enabled : {false, true}) {
        SCOPED_TRACE(enabled ? "enabled" : "never enabled");
        tb::Monitor monitor;
        tb::Device& dev = monitor.ConstructAndPlace("orvvideo");
        ASSERT_EQ(0, dev.constructStatus());
        if (enabled) {
            ASSERT_EQ(0, dev.Write32(kRegEnable, 1));
            ASSERT_TRUE(WaitUntil([] { return tb::LogHas(kStarting); }));
        }
        tb::LogClear();
        EXPECT_EQ(1u, MirrorSizedViews());

        int status = -1;
        EXPECT_LE(102.0, TimedDestruct(dev, &status));
        EXPECT_EQ(0, status);
        EXPECT_EQ(enabled ? Lines{kStopping} : Lines{}, tb::LogMessages())
            << "the thread has left within the wait";
        EXPECT_EQ(0u, MirrorSizedViews()) << "the view is unmapped";
        EXPECT_EQ(nullptr, OpenFileMappingW(FILE_MAP_READ, FALSE, OwnMirrorName().c_str()));
        EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    }
}

// What the section's creation does with the descriptor, in the order the library calls them:
// the library's CreateFileMappingW and LocalFree are watched through its import table.
class DescriptorWatch {
  public:
    struct Event {
        bool create;  // CreateFileMappingW; else LocalFree
        const void* descriptor;
    };
    DescriptorWatch()
        : create_("CreateFileMappingW", reinterpret_cast<void*>(Create), CreatePlan(), 0, 0),
          free_("LocalFree", reinterpret_cast<void*>(Free), FreePlan(), 0, 0) {
        Events().clear();
    }
    bool armed() const { return create_.armed() && free_.armed(); }
    static std::vector<Event>& Events() {
        static std::vector<Event> events;
        return events;
    }

  private:
    using CreateFn = HANDLE(WINAPI*)(HANDLE, LPSECURITY_ATTRIBUTES, DWORD, DWORD, DWORD, LPCWSTR);
    using FreeFn = HLOCAL(WINAPI*)(HLOCAL);
    static tb::import_detail::Plan& CreatePlan() {
        static tb::import_detail::Plan plan;
        return plan;
    }
    static tb::import_detail::Plan& FreePlan() {
        static tb::import_detail::Plan plan;
        return plan;
    }
    static HANDLE WINAPI Create(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protection,
                                DWORD high, DWORD low, LPCWSTR name) {
        HANDLE section = reinterpret_cast<CreateFn>(CreatePlan().original)(
            file, attributes, protection, high, low, name);
        Events().push_back({true, attributes ? attributes->lpSecurityDescriptor : nullptr});
        return section;
    }
    static HLOCAL WINAPI Free(HLOCAL memory) {
        Events().push_back({false, memory});
        return reinterpret_cast<FreeFn>(FreePlan().original)(memory);
    }
    tb::import_detail::Patch create_;
    tb::import_detail::Patch free_;
};

// The section's descriptor is freed once, after the section has been created with it, whether
// the creation succeeded or not (the construction runs on this thread alone).
TEST(VideoConstruction, SectionDescriptorIsFreedOnceTheSectionIsMade) {
    for (bool nameTaken : {false, true}) {
        SCOPED_TRACE(nameTaken ? "name taken" : "created");
        HANDLE squatter =
            nameTaken ? CreateEventW(nullptr, TRUE, FALSE, OwnMirrorName().c_str()) : nullptr;
        tb::Monitor monitor;
        monitor.Register();
        std::vector<DescriptorWatch::Event> events;
        {
            DescriptorWatch watch;
            ASSERT_TRUE(watch.armed());
            tb::Device& dev = monitor.ConstructAndPlace("orvvideo");
            EXPECT_EQ(nameTaken ? -1 : 0, dev.constructStatus());
            events = DescriptorWatch::Events();
        }
        size_t created = events.size();
        for (size_t i = 0; i < events.size() && created == events.size(); ++i) {
            created = events[i].create ? i : created;
        }
        ASSERT_LT(created, events.size()) << "the section was created";
        const void* descriptor = events[created].descriptor;
        ASSERT_NE(nullptr, descriptor);
        size_t freedBefore = 0;
        size_t freedAfter = 0;
        for (size_t i = 0; i < events.size(); ++i) {
            if (!events[i].create && events[i].descriptor == descriptor) {
                ++(i < created ? freedBefore : freedAfter);
            }
        }
        EXPECT_EQ(0u, freedBefore);
        EXPECT_EQ(1u, freedAfter);
        if (squatter != nullptr) {
            CloseHandle(squatter);
        }
    }
}

// ---------------------------------------------------------------------------------------------
// Failed construction

using tb::FailedStep;

class VideoConstructionFails : public ::testing::TestWithParam<FailedStep> {};

TEST_P(VideoConstructionFails, ReturnsTheMonitorsStatusAndCreatesNoMirror) {
    const FailedStep& step = GetParam();
    tb::Monitor monitor;
    tb::Device& dev = tb::ConstructFailing(monitor, "orvvideo", step);
    EXPECT_EQ(step.status, dev.constructStatus());
    EXPECT_EQ(
        (Lines{tb::ConstructorLine(dev, "VideoConstruct"), tb::Format(step.line, step.status)}),
        tb::LogMessages());
    EXPECT_EQ(nullptr, OpenFileMappingW(FILE_MAP_READ, FALSE, OwnMirrorName().c_str()));
}

INSTANTIATE_TEST_SUITE_P(
    EachStep, VideoConstructionFails,
    ::testing::Values(FailedStep{tb::Op::PCIRegister, 1, -5, "Cannot register PCI device: %d",
                                 "PciDevice"},
                      FailedStep{tb::Op::MMIO2Register, 1, -8,
                                 "Cannot register PCI shared memory: %d", "SharedRam"},
                      FailedStep{tb::Op::PCIIORegionRegister, 1, -10,
                                 "Cannot register PCI MMIO region: %d", "WindowRegion"},
                      FailedStep{tb::Op::PCIIORegionRegister, 2, -11,
                                 "Cannot register PCI shared memory region: %d", "SharedRegion"}),
    CaseName<FailedStep>);

// Builds the device while something else holds the mirror's name; the mirror's own lines, after
// the constructor's line and the two of the descriptor.
Lines ConstructWithTheMirrorFailing(tb::Monitor& monitor, tb::Device** dev) {
    monitor.Register();
    tb::LogClear();
    *dev = &monitor.Construct("orvvideo");
    EXPECT_EQ(-1, (*dev)->constructStatus());
    Lines lines = tb::LogMessages();
    EXPECT_EQ(5u, lines.size());
    lines.erase(lines.begin(), lines.begin() + (lines.size() < 3 ? lines.size() : 3));
    return lines;
}

// Another process's object already holds the mirror's name: the section cannot be created, the
// device is not built, and destroying it anyway releases nothing of that object.
TEST(VideoConstruction, NameTakenByAnotherObjectFailsTheMirrorAndTheDevice) {
    HANDLE squatter = CreateEventW(nullptr, TRUE, FALSE, OwnMirrorName().c_str());
    ASSERT_NE(nullptr, squatter);
    tb::Monitor monitor;
    tb::Device* dev = nullptr;
    EXPECT_EQ((Lines{"Cannot create shared memory object: 6", "Cannot start video manager"}),
              ConstructWithTheMirrorFailing(monitor, &dev));

    // The monitor does not destroy a device whose construction failed; a destructor call all the
    // same completes and closes nothing of another's.
    tb::LogClear();
    EXPECT_EQ(0, dev->record()->pfnDestruct(dev->ins()));
    EXPECT_TRUE(tb::LogMessages().empty());
    DWORD flags = 0;
    EXPECT_TRUE(GetHandleInformation(squatter, &flags)) << "the other object is left alone";
    CloseHandle(squatter);
}

// A section of the name exists already, too small for the frame buffer: it is opened, but the
// view cannot be mapped, and the handle is closed again.
TEST(VideoConstruction, ExistingSectionTooSmallFailsTheView) {
    HANDLE small = CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, 0x1000,
                                      OwnMirrorName().c_str());
    ASSERT_NE(nullptr, small);
    tb::Monitor monitor;
    tb::Device* dev = nullptr;
    const Lines lines = ConstructWithTheMirrorFailing(monitor, &dev);
    ASSERT_EQ(2u, lines.size());
    EXPECT_EQ(0u, lines[0].find("Cannot map shared memory object: ")) << lines[0];
    EXPECT_NE("Cannot map shared memory object: 0", lines[0]);
    EXPECT_EQ("Cannot start video manager", lines[1]);
    CloseHandle(small);
    EXPECT_EQ(nullptr, OpenFileMappingW(FILE_MAP_READ, FALSE, OwnMirrorName().c_str()))
        << "the library's handle was closed too";
}

}  // namespace
