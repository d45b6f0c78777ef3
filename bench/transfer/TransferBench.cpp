// Transfer::send to Transfer::receive over loopback TCP into tmpfs, beside
// the plain work the same bytes need without the protocol, measured in the
// same run: a 1 GiB file against an unencrypted 1 MiB-buffer socket copy,
// and 2000 files of 4 KiB against tar | socket | tar.
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "platform/Crypto.h"
#include "support/FdStream.h"
#include "transfer/Transfer.h"

// POSIX leaves this declaration to the program; posix_spawn needs it to pass the environment on to
// tar.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
constexpr size_t bufferSize = 1 << 20;

// A temporary directory that lives as long as the object. The destructor uses the error_code form
// of remove_all, so a failed removal does not throw out of it.
struct Folder {
    fs::path path;
    explicit Folder(const fs::path& parent) {
        std::string pattern = (parent / "quorvel-bench-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path = pattern;
    }
    ~Folder() {
        std::error_code ignored;
        fs::remove_all(path, ignored);
    }
};

// The condition is evaluated before the call, so errno still belongs to the system call that was
// tested there.
void check(bool ok, const char* what) {
    if (!ok) throw std::system_error(errno, std::generic_category(), what);
}

// write may take fewer bytes than it was offered, so the loop continues from done. A return of 0
// counts as a failure too, otherwise the loop could spin without progress.
void writeAll(int fd, const uint8_t* data, size_t size) {
    for (size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        check(n > 0, "write");
        done += static_cast<size_t>(n);
    }
}

// Incompressible content, cheap to make: one random block, its first bytes
// varied per block.
void makeFile(const fs::path& path, size_t size, uint64_t seed) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    check(fd >= 0, "create");
    // A file smaller than the buffer gets a block of its own size, so a 4 KiB file costs 4 KiB of
    // random bytes and not 1 MiB.
    Bytes block = Crypto::randomBytes(std::min(size, bufferSize));
    for (size_t done = 0, n = 0; done < size; ++n) {
        size_t count = std::min(size - done, block.size());
        // The block number and the seed overwrite the first 16 bytes, so the blocks of one file
        // differ from each other although the random part is reused. The min below keeps the copy
        // inside a last block shorter than 16 bytes.
        uint64_t stamp[2] = {n, seed};
        std::memcpy(block.data(), stamp, std::min(sizeof stamp, count));
        writeAll(fd, block.data(), count);
        done += count;
    }
    ::close(fd);
}

// Reads both files in step, 1 MiB at a time, and stops at the first difference. Files of different
// length show up as different read counts: the shorter one returns fewer bytes on its last block.
bool sameContent(const fs::path& one, const fs::path& other) {
    int first = ::open(one.c_str(), O_RDONLY | O_CLOEXEC);
    int second = ::open(other.c_str(), O_RDONLY | O_CLOEXEC);
    check(first >= 0 && second >= 0, "open");
    Bytes a(bufferSize), b(bufferSize);
    bool same = true;
    for (;;) {
        ssize_t n = ::read(first, a.data(), a.size());
        ssize_t m = ::read(second, b.data(), b.size());
        // Unequal counts settle the matter before memcmp runs. The clamp to 0 matters because a
        // count of -1 turned into size_t would be an enormous length.
        if (n != m || std::memcmp(a.data(), b.data(), size_t(std::max<ssize_t>(n, 0))) != 0) same = false;
        if (!same || n <= 0) break;
    }
    ::close(first);
    ::close(second);
    return same;
}

double seconds(Clock::duration elapsed) { return std::chrono::duration<double>(elapsed).count(); }

// On Linux ru_maxrss is in KiB and is a high-water mark for the whole process: it never falls, so
// a later reading includes every peak before it.
long peakRssKiB() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

// A receiver that takes everything and commits by renaming into `into`.
class BenchReceiver : public Receiver {
public:
    BenchReceiver(fs::path parts, fs::path into) : parts_(std::move(parts)), into_(std::move(into)) {}
    Identity identity() const override { return me_; }
    fs::path partsFolder() const override { return parts_; }
    bool alreadyAccepted(const Offer&) override { return true; }
    bool ask(const Offer&) override { return true; }
    void started(const Offer&, std::shared_ptr<CancelFlag>) override {}
    // The rename moves the file without copying its bytes, which works because parts and received
    // both lie under the same work folder. An existing file of that name is replaced.
    std::string commit(const fs::path& part, const std::string& name) override {
        fs::path target = into_ / name;
        fs::rename(part, target);
        return target.string();
    }
    // Nothing is reported as saved before and remember stores nothing, so one round leaves no
    // record in the receiver for the next.
    std::optional<Saved> saved(const Offer&, size_t) override { return std::nullopt; }
    void remember(const Offer&, size_t, const Saved&, const Stamp&) override {}

private:
    Identity me_{Crypto::PrivateKey::generate(), "Приёмник", "mac"};
    fs::path parts_;
    fs::path into_;
};

// Both ends of the protocol in this process, one thread each.
double quorvelSend(const std::vector<OutFile>& files, const fs::path& work) {
    fs::path into = work / "received";
    fs::create_directories(into);
    BenchReceiver receiver(work / "parts", into);
    Identity me{Crypto::PrivateKey::generate(), "Отправитель", "mac"};
    // Declared outside the connect callback because the callback fills it while send is running,
    // and the result is collected after send has returned.
    std::future<std::optional<Transfer::Received>> received;
    // The clock starts after the keys and folders are made, but the socket pair is created inside
    // the timed part, when send calls connect.
    auto start = Clock::now();
    Transfer::send({
        .files = files,
        .me = me,
        .connect =
            [&] {
                auto [client, server] = loopbackTcpPair();
                auto serverStream = std::make_shared<FdStream>(server);
                // The receiving end starts on its own thread before the client end is handed back,
                // so the sender finds a peer already at work. serverStream is captured by value
                // because the callback's local is gone once it returns; receiver is a local of
                // quorvelSend and lives until the result is collected.
                received = std::async(std::launch::async, [&, serverStream] {
                    return Transfer::receive(serverStream, receiver, std::make_shared<CancelFlag>(), nullptr);
                });
                return StreamPtr(std::make_shared<FdStream>(client));
            },
        .retries = 0,
    });
    // get waits for the receiver to finish, its commits included, and rethrows whatever receive
    // threw. Only then is the clock read.
    auto result = received.get();
    double elapsed = seconds(Clock::now() - start);
    // A missing result or a wrong number of saved files throws, so a partial transfer never
    // appears as a fast one.
    if (!result || result->saved.size() != files.size()) throw std::runtime_error("incomplete transfer");
    return elapsed;
}

// A plain copy of one file through a loopback socket into a file, 1 MiB at a time.
double plainCopy(const fs::path& from, const fs::path& to) {
    auto [client, server] = loopbackTcpPair();
    auto start = Clock::now();
    // The init-capture gives the thread its own copy of the descriptor number, since a structured
    // binding cannot be captured by a plain [&] before C++20.
    std::thread sender([&, client = client] {
        int fd = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
        Bytes buffer(bufferSize);
        for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;)
            for (ssize_t done = 0; done < n;)
                done += ::send(client, buffer.data() + done, size_t(n - done), MSG_NOSIGNAL);
        ::close(fd);
        ::shutdown(client, SHUT_WR);
    });
    int fd = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Bytes buffer(bufferSize);
    // MSG_WAITALL normally fills the whole 1 MiB buffer before returning, so the file is written
    // in large pieces. The loop ends when the sender shuts down its writing side and recv returns
    // 0.
    for (ssize_t n; (n = ::recv(server, buffer.data(), buffer.size(), MSG_WAITALL)) > 0;)
        writeAll(fd, buffer.data(), size_t(n));
    ::close(fd);
    // The sender must be finished before its socket is closed below, as it uses the descriptor up
    // to its shutdown call.
    sender.join();
    double elapsed = seconds(Clock::now() - start);
    ::close(client);
    ::close(server);
    return elapsed;
}

// Starts a program with the two descriptors as its standard input and output. The first argument
// must be the full path, because posix_spawn does not search PATH.
pid_t spawnWith(const std::vector<std::string>& arguments, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    std::vector<char*> argv;
    // The pointers borrow from arguments, which outlives the spawn call. posix_spawn takes char*
    // for historical reasons, hence the cast, and expects the null pointer pushed after the loop
    // as the end of the list.
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawn returns its error number instead of setting errno, so check() would report the
    // wrong cause here.
    int error = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) throw std::system_error(error, std::generic_category(), "spawn tar");
    return pid;
}

double tarCopy(const fs::path& from, const fs::path& to) {
    fs::create_directories(to);
    auto [client, server] = loopbackTcpPair();
    // Opened for reading and writing because it serves as the packer's input and as the unpacker's
    // output.
    int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    auto start = Clock::now();
    pid_t packer = spawnWith({"/usr/bin/tar", "-cf", "-", "-C", from.string(), "."}, null, client);
    // Both processes run at once, joined by the socket pair. This process closes its own copy of
    // client right after, so that it does not hold the archive stream open itself.
    pid_t unpacker = spawnWith({"/usr/bin/tar", "-xf", "-", "-C", to.string()}, server, null);
    ::close(client);
    // The time runs until both processes have exited. The exit codes are not examined here; main
    // counts the unpacked entries instead.
    int status = 0;
    ::waitpid(packer, &status, 0);
    ::waitpid(unpacker, &status, 0);
    double elapsed = seconds(Clock::now() - start);
    ::close(server);
    ::close(null);
    return elapsed;
}

// This machine's speed swings from run to run; each figure is the best of a
// few rounds, the two sides taking turns so both see the same conditions.
constexpr int rounds = 3;

// Both figures are rates, so more is better: 900 measured against a base of 1200 prints 75 %.
void row(const char* what, double measured, const char* reference, double base, const char* unit) {
    std::printf("%-30s %9.1f %-5s  %-26s %9.1f %-5s  %5.0f %%\n", what, measured, unit, reference, base, unit,
                100.0 * measured / base);
}

}  // namespace

int main(int argc, char** argv) {
    // The optional argument is the size in MiB: 64 gives 64 << 20 = 67108864 bytes. Without it the
    // file is 1 GiB.
    const size_t bigSize = argc > 1 ? std::stoull(argv[1]) << 20 : size_t{1} << 30;
    // /dev/shm is normally a tmpfs on Linux, which keeps disk speed out of both sides of the
    // comparison.
    const fs::path base = fs::exists("/dev/shm") ? "/dev/shm" : fs::temp_directory_path();

    std::printf("Transfer over loopback TCP into %s, both ends in this process; best of %d rounds each\n", base.c_str(),
                rounds);
    std::printf("%-30s %15s  %-26s %15s  %7s\n", "measured", "", "reference (same run)", "", "ratio");

    {
        // The block limits the lifetime of work, so the big files are deleted before the
        // small-file test begins.
        Folder work(base);
        fs::path source = work.path / "source.bin";
        makeFile(source, bigSize, 1);
        // Read after makeFile, so the buffer that made the source is already part of the first
        // figure. The second figure also includes the peaks of the comparison and of the plain
        // copy.
        long before = peakRssKiB();
        // Starting values in seconds, far above any real round, so the first round replaces them.
        double quorvel = 1e9, plain = 1e9;
        for (int round = 0; round < rounds; ++round) {
            quorvel = std::min(quorvel, quorvelSend({OutFile{source, "big.bin", std::int64_t(bigSize), 0}}, work.path));
            // The comparison is outside the timed part. Removing each copy before the next one is
            // made means that at most the source and one copy exist together, 2 GiB at the default
            // size.
            if (!sameContent(work.path / "received" / "big.bin", source)) throw std::runtime_error("big file differs");
            fs::remove(work.path / "received" / "big.bin");
            plain = std::min(plain, plainCopy(source, work.path / "plain.bin"));
            fs::remove(work.path / "plain.bin");
        }
        long after = peakRssKiB();
        double mib = double(bigSize) / (1 << 20);
        row(("Transfer, " + std::to_string(bigSize >> 20) + " MiB file").c_str(), mib / quorvel, "plain socket copy",
            mib / plain, "MiB/s");
        std::printf("peak RSS of the process: %.1f MB before the transfer, %.1f MB after (both ends)\n",
                    double(before) / 1024, double(after) / 1024);
    }
    {
        Folder work(base);
        fs::path sources = work.path / "sources";
        fs::create_directories(sources);
        std::vector<OutFile> files;
        for (int i = 0; i < 2000; ++i) {
            // The index makes the names distinct; with equal names each commit would replace the
            // file before it.
            fs::path path = sources / ("f" + std::to_string(i) + ".bin");
            makeFile(path, 4096, uint64_t(i));
            files.push_back(OutFile{path, path.filename().string(), 4096, 0});
        }
        double quorvel = 1e9, tar = 1e9;
        for (int round = 0; round < rounds; ++round) {
            quorvel = std::min(quorvel, quorvelSend(files, work.path));
            // quorvelSend creates the folder again, so each round writes into an empty one.
            fs::remove_all(work.path / "received");
            tar = std::min(tar, tarCopy(sources, work.path / "untarred"));
            // A default-constructed iterator marks the end, so the distance is the number of
            // entries that tar unpacked.
            if (std::distance(fs::directory_iterator(work.path / "untarred"), fs::directory_iterator()) != 2000)
                throw std::runtime_error("tar copy incomplete");
            fs::remove_all(work.path / "untarred");
        }
        row("Transfer, 2000 files of 4 KiB", 2000 / quorvel, "tar | socket | tar", 2000 / tar, "f/s");
    }
    return 0;
}
