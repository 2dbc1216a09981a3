// The end-to-end test program: moves into a network namespace of its own first, so that the
// test daemon's fixed port is not shared with anything else on the machine.
#include <iostream>

#include <gtest/gtest.h>

#include "harness.hpp"

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (!E2e::enter_private_network())
        std::cerr << "note: no private network namespace; sharing 127.0.0.1:8900 with the "
                     "machine\n";
    return RUN_ALL_TESTS();
}
