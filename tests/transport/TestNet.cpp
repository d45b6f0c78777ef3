/*
 * Sets up throwaway network hosts for tests and moves threads into them. TestNet runs the
 * QUORVEL_TESTNET helper with "up" and reads the hosts from its output, then runs it with "down"
 * under the same prefix when destroyed. InNamespace switches one thread over and back, and `runIn`
 * does so on a thread of its own.
 */
#include "TestNet.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>

#include "platform/ChildProcess.h"

namespace {

// The process id separates test programs running side by side, the counter separates nets within
// one: qt4242x0, then qt4242x1.
std::string nextPrefix() {
    static std::atomic<int> counter{0};
    return "qt" + std::to_string(::getpid()) + "x" + std::to_string(counter++);
}

int openOrThrow(const std::string& path) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    return fd;
}

}  // namespace

std::optional<std::string> TestNet::unavailable() {
    if (::geteuid() != 0) return "network namespaces need root";
    if (::access("/usr/sbin/ip", X_OK) != 0 && ::access("/sbin/ip", X_OK) != 0) return "the ip tool is missing";
    // A throwaway thread tries to make a namespace of its own.
    static const bool allowed = [] {
        // unshare affects only the thread that calls it, so the caller stays where it is. The
        // static result means one attempt per process.
        bool made = false;
        std::thread([&made] { made = ::unshare(CLONE_NEWNET) == 0; }).join();
        return made;
    }();
    if (!allowed) return "network namespaces cannot be created here";
    return std::nullopt;
}

TestNet::TestNet(int count) : prefix_(nextPrefix()) {
    std::optional<std::string> out =
        ChildProcess::output(QUORVEL_TESTNET, {"up", prefix_, std::to_string(count)}, std::chrono::seconds(30));
    std::istringstream lines(out.value_or(""));
    TestHost host;
    while (lines >> host.ns >> host.address) hosts_.push_back(host);
    // A partial set counts as a failure: two hosts out of three give an empty list.
    if (static_cast<int>(hosts_.size()) != count) hosts_.clear();
}

TestNet::~TestNet() { ChildProcess::output(QUORVEL_TESTNET, {"down", prefix_}, std::chrono::seconds(30)); }

InNamespace::InNamespace(const std::string& ns) {
    int target = openOrThrow("/run/netns/" + ns);
    // Namespaces belong to threads, hence thread-self. This descriptor is the way back, so
    // destruction must happen on the same thread.
    home_ = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    int entered = home_ < 0 ? -1 : ::setns(target, CLONE_NEWNET);
    // Saved before close, which may overwrite errno.
    int error = errno;
    ::close(target);
    if (entered != 0) {
        // No destructor runs for an object whose constructor throws, so the descriptor is closed
        // here.
        if (home_ >= 0) ::close(home_);
        throw std::system_error(error, std::generic_category(), "entering " + ns);
    }
}

InNamespace::~InNamespace() {
    ::setns(home_, CLONE_NEWNET);
    ::close(home_);
}

void runIn(const std::string& ns, const std::function<void()>& task) {
    // An exception leaving a thread would end the process, so it is carried over and thrown again
    // for the caller.
    std::exception_ptr failure;
    std::thread([&] {
        try {
            InNamespace inside(ns);
            task();
        } catch (...) {
            failure = std::current_exception();
        }
    }).join();
    if (failure) std::rethrow_exception(failure);
}

std::string temporaryFolder() {
    // mkdtemp replaces the X's in place, so the template becomes the result.
    std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-transport-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    return pattern;
}
