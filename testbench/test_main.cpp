#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testbench/checking_heap.h"
#include "testbench/child_process.h"
#include "testbench/handle_ledger.h"

namespace {

// The tests in the order run; a test's epoch of the checking heap is its place here plus one (0:
// before the first test).
std::vector<std::string>& TestNames() {
    static std::vector<std::string> names;
    return names;
}

std::string Described(const tb::heap::Finding& finding) {
    std::string text = tb::heap::Describe(finding);
    const std::vector<std::string>& names = TestNames();
    if (finding.freedIn == 0) {
        text += " (freed before the first test)";
    } else if (finding.freedIn <= names.size()) {
        text += " (freed during " + names[finding.freedIn - 1] + ")";
    }
    return text;
}

std::string Described(const tb::heap::Leak& leak) {
    std::string text = tb::heap::Describe(leak);
    const std::vector<std::string>& names = TestNames();
    if (leak.allocatedIn == 0) {
        text += " before the first test";
    } else if (leak.allocatedIn <= names.size()) {
        text += " during " + names[leak.allocatedIn - 1];
    }
    return text;
}

// Fails the test during which a freed block changed (checking_heap.h). Runs after the fixture's
// teardown: what a device's destructor left running is seen in the test that destroyed it.
class HeapCheck : public ::testing::EmptyTestEventListener {
    void OnTestStart(const ::testing::TestInfo& test) override {
        TestNames().push_back(std::string(test.test_suite_name()) + "." + test.name());
        tb::heap::SetEpoch(static_cast<uint32_t>(TestNames().size()));
        tb::ledger::SetEpoch(static_cast<uint32_t>(TestNames().size()));
    }
    void OnTestEnd(const ::testing::TestInfo&) override {
        for (const tb::heap::Finding& finding : tb::heap::Check()) {
            ADD_FAILURE() << Described(finding);
        }
        // Once every device the test built is gone, the library holds nothing of it.
        if (tb::ledger::LiveDevices() == 0) {
            tb::ledger::CheckUnowned();
            for (const tb::heap::Leak& leak : tb::heap::TakeLeaks()) {
                ADD_FAILURE() << Described(leak);
            }
        }
        for (const std::string& finding : tb::ledger::TakeFindings()) {
            ADD_FAILURE() << finding;
        }
    }
};

void BeforeRun() {
    ::testing::UnitTest::GetInstance()->listeners().Append(new HeapCheck);
}

// A block written after the last test ended fails the program, since no test can fail for it.
int AfterRun(int result) {
    bool late = false;
    for (const tb::heap::Finding& finding : tb::heap::Check()) {
        std::fprintf(stderr, "after the last test: %s\n", Described(finding).c_str());
        late = true;
    }
    for (const std::string& finding : tb::ledger::TakeFindings()) {
        std::fprintf(stderr, "after the last test: %s\n", finding.c_str());
        late = true;
    }
    for (const tb::heap::Leak& leak : tb::heap::TakeLeaks()) {
        if (leak.atUnload) {
            std::fprintf(stderr, "after the last test: %s\n", Described(leak).c_str());
            late = true;
        }
    }
    return late && result == 0 ? 1 : result;
}

}  // namespace

int main(int argc, char** argv) {
    tb::heap::Install();
    const tb::TestMainHooks hooks = {BeforeRun, AfterRun};
    return tb::TestMain(argc, argv, &hooks);
}
