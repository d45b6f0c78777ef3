// Hub requests and sign-ins run on detached threads. Before the process
// exits it waits for them, so LeakSanitizer's check at exit never meets one
// halfway through freeing its connection.
#include <gtest/gtest.h>

#include <chrono>

#include "platform/Threads.h"

namespace {

class RequestsEnd : public ::testing::Environment {
public:
    void TearDown() override { Threads::awaitDetached(std::chrono::seconds(10)); }
};

[[maybe_unused]] ::testing::Environment* const requestsEnd = ::testing::AddGlobalTestEnvironment(new RequestsEnd);

}  // namespace
