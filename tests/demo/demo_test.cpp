// The demo as a reader sees it: run as its own process, its output in a file.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

namespace {

constexpr DWORD kDemoLimitMs = 120000;  // only ends a hung demo

// Runs monitor_demo.exe from the build directory with its standard output and error in one file;
// its exit code, or -1 when it could not be run to its end.
int RunDemo(const std::wstring& vmName, std::vector<std::string>* lines) {
    const std::wstring path = L"demo_output_" + vmName + L".txt";
    SECURITY_ATTRIBUTES inherit = {sizeof(inherit), nullptr, TRUE};
    HANDLE out = CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (out == INVALID_HANDLE_VALUE) {
        return -1;
    }
    STARTUPINFOW startup = {};
    startup.cb = sizeof(startup);
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = out;
    PROCESS_INFORMATION process = {};
    std::wstring commandLine = L"monitor_demo.exe " + vmName;
    const BOOL started = CreateProcessW(nullptr, &commandLine[0], nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process);
    CloseHandle(out);
    if (!started) {
        return -1;
    }
    DWORD code = static_cast<DWORD>(-1);
    if (WaitForSingleObject(process.hProcess, kDemoLimitMs) == WAIT_OBJECT_0) {
        GetExitCodeProcess(process.hProcess, &code);
    } else {
        TerminateProcess(process.hProcess, 1);
    }
    CloseHandle(process.hThread);
    CloseHandle(process.hProcess);
    std::ifstream file(path.c_str());
    for (std::string line; std::getline(file, line);) {
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        lines->push_back(line);
    }
    file.close();
    DeleteFileW(path.c_str());
    return static_cast<int>(code);
}

// The index of the first line that begins with the text; lines.size() when none does.
size_t FindIn(const std::vector<std::string>& lines, const std::string& text, size_t from = 0) {
    for (size_t i = from; i < lines.size(); ++i) {
        if (lines[i].compare(0, text.size(), text) == 0) {
            return i;
        }
    }
    return lines.size();
}

// The name the front end says it saved frame n as; empty when it says none.
std::string SavedAs(const std::vector<std::string>& lines, unsigned n) {
    const size_t at = FindIn(lines, "   front end: frame " + std::to_string(n) + " ");
    const size_t as = at < lines.size() ? lines[at].find("saved as ") : std::string::npos;
    return as == std::string::npos ? std::string() : lines[at].substr(as + 9);
}

// One run of the demo, shared by the tests below: it takes several seconds.
class Demo : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        lines_ = new std::vector<std::string>;
        status_ = RunDemo(L"Android_Demo" + std::to_wstring(GetCurrentProcessId()), lines_);
    }
    static void TearDownTestSuite() {
        delete lines_;
        lines_ = nullptr;
    }
    void SetUp() override { ASSERT_EQ(0, status_) << "the demo's exit code"; }

    static const std::vector<std::string>& lines() { return *lines_; }
    static size_t Find(const std::string& text, size_t from = 0) {
        return FindIn(*lines_, text, from);
    }

  private:
    static std::vector<std::string>* lines_;
    static int status_;
};
std::vector<std::string>* Demo::lines_ = nullptr;
int Demo::status_ = -1;

// The release log is shown as it is, except that a line repeated in a row is shown once with
// its count, so the guest's console and the later devices stay in view.
TEST_F(Demo, ShowsARepeatedLogLineOnceWithItsCount) {
    EXPECT_LT(Find("== destroying the devices"), lines().size()) << "the demo ran to its end";
    const std::string prefix = "orvdevices: ";
    for (size_t i = 1; i < lines().size(); ++i) {
        if (lines()[i].compare(0, prefix.size(), prefix) == 0) {
            EXPECT_NE(lines()[i - 1], lines()[i]) << "line " << i + 1 << " repeats the one before";
        }
    }
    // The serial console's long line: 53 bytes beyond what it keeps, one line each.
    const std::string full = "orvdevices: Console character buffer is full";
    const size_t at = Find(full);
    EXPECT_EQ(lines().size(), Find(full, at + 1)) << "shown a second time";
    ASSERT_LT(at + 2, lines().size()) << "the dropped-byte line is not shown";
    EXPECT_EQ("   [the line above 53 times in a row]", lines()[at + 1]);
    EXPECT_EQ(0u, lines()[at + 2].find("orvdevices: GUEST: long line: ====")) << lines()[at + 2];
}

// A newcomer reads the demo's own lines apart from the library's, is told before each library
// line that reads like a fault that the guest or the host asked for it, and finds the camera
// manager's silent start spoken of.
TEST_F(Demo, SaysWhatItsLinesAreAndExplainsEveryLineThatReadsLikeAFault) {
    ASSERT_LE(1u, lines().size());
    EXPECT_EQ(
        "== lines beginning \"==\" or indented are the demo's own guest drivers and host side; "
        "lines beginning \"orvdevices: \" are the library's release log",
        lines()[0]);

    const struct {
        const char* libraryLine;
        const char* explanation;  // the demo's line that must come before it
    } kExplained[] = {
        {"orvdevices: Cannot handle FIFO control c7",
         "   guest: FIFO control 0xc7 (FIFOs on and cleared), as a console driver writes it; the "
         "console keeps no FIFO, says \"Cannot handle FIFO control c7\" and accepts the write"},
        {"orvdevices: Console character buffer is full",
         "   guest: next, on purpose, a line of 2,100 characters: the console keeps 2,048 and says "
         "\"buffer is full\" for each of the 53 bytes past them"},
        {"orvdevices: Cannot enqueue input message of length 300",
         "   host: next, on purpose, a 300-byte message, longer than a 256-byte slot: the library "
         "refuses it and says \"Cannot enqueue input message of length 300\""},
        {"orvdevices: SensorEnqueueMessage -> Cannot enqueue message of len 2045. max allowed len "
         "2044",
         "   host: next, on purpose, a 2045-byte message, one byte more than a message may have: "
         "the library refuses it and says why"},
        {"orvdevices: audio: AudioMMIORead -> ",
         "== guest reads a register (every read is logged and gives 0)"},
    };
    for (const auto& row : kExplained) {
        SCOPED_TRACE(row.libraryLine);
        const size_t shown = Find(row.libraryLine);
        ASSERT_LT(shown, lines().size()) << "the library's line is not shown";
        EXPECT_LT(Find(row.explanation), shown) << "the demo says why before the library does";
    }
    // Every other library line that speaks of a refusal or a failure is one of the above.
    for (size_t i = 0; i < lines().size(); ++i) {
        const std::string& line = lines()[i];
        if (line.compare(0, 12, "orvdevices: ") != 0 || line.compare(12, 7, "GUEST: ") == 0) {
            continue;
        }
        bool explained = false;
        for (const auto& row : kExplained) {
            explained =
                explained || line.compare(0, std::strlen(row.libraryLine), row.libraryLine) == 0;
        }
        for (const char* word : {"Cannot", "cannot", "fail", "is full", "error", "refus"}) {
            EXPECT_TRUE(explained || line.find(word) == std::string::npos)
                << "line " << i + 1 << " reads like a fault and is not explained: " << line;
        }
    }

    EXPECT_LT(Find("   host: camera manager started (\"Camera\" is 1)"), Find("== guest camera"));
    for (size_t i = 0; i < lines().size(); ++i) {
        EXPECT_EQ(std::string::npos, lines()[i].find("Z:\\"))
            << "line " << i + 1 << " gives a Wine path: " << lines()[i];
    }
}

// The demo ends with what each device showed, counted where the other side received it, after
// every device was destroyed.
TEST_F(Demo, EndsWithWhatEachDeviceShowed) {
    const size_t at = Find("== summary: what each device showed");
    EXPECT_LT(Find("== destroying the devices"), at);
    const std::vector<std::string> expected = {
        "== summary: what each device showed",
        "   orvserial: 4 console lines of the guest in the release log (GUEST: ...)",
        "   orvvideo:  all 3 frames saved by the front end:",
        "",  // the three pictures' paths, checked below
        "",
        "",
        "   orvinput:  all 5 host messages delivered to the guest",
        "   orvcamera: all 8 front-end frames received in the guest's slots",
        "   orvpgaipc: connect succeeded, transfer answered by the library, interrupt raised and "
        "acknowledged",
        "   orvaudio:  1 guest command reached the back end; all 2 host commands acknowledged by "
        "the guest",
        "   orvsensor: all 3 host messages consumed by the guest; all 3 guest records read by the "
        "host",
        "   all 7 devices destroyed",
    };
    ASSERT_EQ(at + expected.size(), lines().size()) << "the summary ends the output";
    for (size_t i = 0; i < expected.size(); ++i) {
        const std::string& line = lines()[at + i];
        if (i >= 3 && i <= 5) {
            // A path of the machine the build runs on, in the build directory, where the front
            // end said it saved the picture: video-frame-<n>.bmp, or with the demo's process id
            // before <n> while another demo has those names.
            const std::string n = std::to_string(i - 2);
            EXPECT_LT(Find("   front end: frame " + n + " "), at);
            const std::string name = SavedAs(lines(), i - 2);
            EXPECT_TRUE(std::regex_match(name, std::regex("video-frame-([0-9]+-)?" + n + "\\.bmp")))
                << name;
            EXPECT_EQ(0u, line.find("              /")) << line;
            EXPECT_EQ(line.size() - name.size() - 1, line.rfind("/" + name)) << line;
            if (name != "video-frame-" + n + ".bmp") {
                DeleteFileA(name.c_str());  // named for this run only: nobody looks for it
            }
            continue;
        }
        EXPECT_EQ(expected[i], line);
    }
}

// A demo that runs while another holds the pictures' names (make demo beside make test) saves
// pictures named with its process id, and leaves the other's pictures as they are.
TEST(DemoBesideAnother, SavesPicturesOfItsOwn) {
    HANDLE names = CreateMutexW(nullptr, FALSE, L"Local\\orvdevices-demo-pictures");
    ASSERT_NE(nullptr, names);
    // Held by this test for the demo's whole run; a make demo that holds them now lets them go
    // at its end.
    const DWORD taken = WaitForSingleObject(names, kDemoLimitMs);
    ASSERT_TRUE(taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) << taken;
    WIN32_FILE_ATTRIBUTE_DATA before = {};
    const bool plainThere =
        GetFileAttributesExW(L"video-frame-1.bmp", GetFileExInfoStandard, &before) != 0;

    std::vector<std::string> lines;
    const int status =
        RunDemo(L"Android_Demo" + std::to_wstring(GetCurrentProcessId()) + L"b", &lines);
    ReleaseMutex(names);
    CloseHandle(names);
    ASSERT_EQ(0, status) << "the demo's exit code";
    EXPECT_LT(FindIn(lines, "   orvvideo:  all 3 frames saved by the front end:"), lines.size());

    std::string id;
    for (unsigned n = 1; n <= 3; ++n) {
        SCOPED_TRACE(n);
        const std::string name = SavedAs(lines, n);
        std::smatch match;
        ASSERT_TRUE(std::regex_match(
            name, match, std::regex("video-frame-([0-9]+)-" + std::to_string(n) + "\\.bmp")))
            << name;
        EXPECT_TRUE(id.empty() || id == match[1].str()) << "one process id for all its pictures";
        id = match[1].str();
        EXPECT_NE(INVALID_FILE_ATTRIBUTES, GetFileAttributesA(name.c_str()));
        DeleteFileA(name.c_str());
    }
    WIN32_FILE_ATTRIBUTE_DATA after = {};
    if (plainThere) {
        ASSERT_NE(0, GetFileAttributesExW(L"video-frame-1.bmp", GetFileExInfoStandard, &after))
            << "the other demo's picture was deleted";
        EXPECT_EQ(0, CompareFileTime(&before.ftLastWriteTime, &after.ftLastWriteTime))
            << "the other demo's picture was written";
    }
}

}  // namespace
