#include "testbench/child_process.h"

int main(int argc, char** argv) {
    return tb::TestMain(argc, argv);
}
