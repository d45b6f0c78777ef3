// The main of test binaries that start Engines or write settings: the whole
// run sees a home folder of its own, removed afterwards.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/Threads.h"
#include "support/Sandbox.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    Sandbox home("quorvel-home");
    Sandbox::becomeHome(home.path);
    const int result = RUN_ALL_TESTS();
    // A connection's thread can still be ending after its test: one that ends
    // after OpenSSL's clean-up at exit takes its per-thread random generator
    // with it unfreed, which LeakSanitizer reports as the test's leak.
    Threads::awaitDetached(std::chrono::seconds(10));
    return result;
}
