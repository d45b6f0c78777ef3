#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>

#include "app/Application.h"
#include "platform/Heap.h"
#include "platform/Threads.h"

namespace {

// The Engine's end cancels its transfers and closes its connections, and
// their threads then end within milliseconds; a probe or a hub call waiting
// on a host that went quiet may take longer, and is not waited for past this.
constexpr std::chrono::seconds threadsEndLimit{3};

// glibc's own starting bound, kept: the window's pictures (megabytes each,
// drawn on the CPU here) go back to the system when freed instead of staying
// in the heap after a busy moment such as a transfer.
constexpr std::size_t mappedFrom = 128 << 10;

}  // namespace

int main(int argc, char** argv) {
    Heap::mapBlocksFrom(mappedFrom);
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
