#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "app/Application.h"
#include "platform/Threads.h"

namespace {

// The Engine's end cancels its transfers and closes its connections, and
// their threads then end within milliseconds; a probe or a hub call waiting
// on a host that went quiet may take longer, and is not waited for past this.
constexpr std::chrono::seconds threadsEndLimit{3};

}  // namespace

int main(int argc, char** argv) {
    int status = 0;
    {
        Application application;
        status = application.run(argc, argv);
    }
    Threads::awaitDetached(threadsEndLimit);
    // A thread still running would meet OpenSSL's clean-up and the static
    // destructors that exit handlers run: the process leaves without them.
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(status);
}
