#include <gtest/gtest.h>

#include <cstdio>

#include "testbench/checking_heap.h"
#include "testbench/child_process.h"

namespace {

// Fails the test during which a freed block changed (checking_heap.h). Runs after the fixture's
// teardown: what a device's destructor left running is seen in the test that destroyed it.
class HeapCheck : public ::testing::EmptyTestEventListener {
    void OnTestEnd(const ::testing::TestInfo&) override {
        for (const tb::heap::Finding& finding : tb::heap::Check()) {
            ADD_FAILURE() << tb::heap::Describe(finding);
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
        std::fprintf(stderr, "after the last test: %s\n", tb::heap::Describe(finding).c_str());
        late = true;
    }
    return late && result == 0 ? 1 : result;
}

}  // namespace

int main(int argc, char** argv) {
    tb::heap::Install();
    const tb::TestMainHooks hooks = {BeforeRun, AfterRun};
    return tb::TestMain(argc, argv, &hooks);
}
