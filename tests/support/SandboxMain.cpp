// The main of test binaries that start Engines or write settings: the whole
// run sees a home folder of its own, removed afterwards.
#include <gtest/gtest.h>

#include "support/Sandbox.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    Sandbox home("quorvel-home");
    Sandbox::becomeHome(home.path);
    return RUN_ALL_TESTS();
}
