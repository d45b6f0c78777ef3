/*
 * Runs a program and collects its standard output through a pipe, under one time limit. output()
 * spawns the child, drain() reads until end of file or the deadline, and exitsBy() then polls for
 * the child's exit. A child that is still running after that is killed and reaped, and its partial
 * output is dropped.
 */
#include "platform/ChildProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/FileDescriptor.h"

extern char** environ;

namespace ChildProcess {
namespace {

class FileActions {
public:
    FileActions() { posix_spawn_file_actions_init(&actions_); }
    // A copy would destroy the same spawn actions twice.
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    ~FileActions() { posix_spawn_file_actions_destroy(&actions_); }
    posix_spawn_file_actions_t* get() { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
};

void waitFor(pid_t pid) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
}

// Polls every 5 ms, since waitpid has no timeout of its own. The child is checked before the
// clock, so a deadline that has already passed still gives one look at it.
bool exitsBy(pid_t pid, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        pid_t done = ::waitpid(pid, nullptr, WNOHANG);
        if (done == pid) return true;
        if (done < 0 && errno != EINTR) return true;  // nothing left to wait for
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

// Reads until end of file or the deadline; false when the deadline passed.
bool drain(int fd, std::string& out, std::chrono::steady_clock::time_point deadline) {
    char buffer[4096];
    for (;;) {
        // Rounds down to whole milliseconds: with 0.9 ms left the count is 0 and the wait is over.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) return false;
        pollfd waiting{fd, POLLIN, 0};
        int ready = ::poll(&waiting, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready <= 0) return false;
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
        // End of file and a read error both end the reading as drained; what arrived before stays
        // in out.
        if (n <= 0) return true;
        out.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

std::optional<std::string> output(const std::string& program, const std::vector<std::string>& arguments,
                                  std::chrono::milliseconds limit) {
    // Reading and waiting for the exit share this one deadline, so together they get limit, not
    // limit each.
    auto deadline = std::chrono::steady_clock::now() + limit;
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::nullopt;
    FileDescriptor readEnd(ends[0]);
    FileDescriptor writeEnd(ends[1]);

    FileActions actions;
    posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    // The pipe ends are close-on-exec; the copy that dup2 makes on standard output is not, so it
    // alone survives into the program.
    posix_spawn_file_actions_adddup2(actions.get(), writeEnd.get(), STDOUT_FILENO);
    posix_spawn_file_actions_addopen(actions.get(), STDERR_FILENO, "/dev/null", O_WRONLY, 0);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const std::string& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn does not search PATH, so a bare name is looked up in the current directory. It
    // returns an error number and does not set errno.
    if (::posix_spawn(&pid, program.c_str(), actions.get(), nullptr, argv.data(), environ) != 0) return std::nullopt;
    // The parent must drop its own write end, or the pipe would never reach end of file and
    // drain() would run to the deadline.
    writeEnd.reset();

    std::string out;
    bool drained = drain(readEnd.get(), out, deadline);
    // A program that has exited but left a descendant holding the pipe still
    // counts as finished; one that closed its output and lingers does not.
    if (!exitsBy(pid, drained ? deadline : std::chrono::steady_clock::now())) {
        ::kill(pid, SIGKILL);
        // Reaps the killed child, which would otherwise stay behind as a zombie.
        waitFor(pid);
        return std::nullopt;
    }
    return out;
}

}  // namespace ChildProcess
