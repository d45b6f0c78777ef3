// Channel throughput for 1 MiB data frames, beside the references that bound
// it: OpenSSL's raw AES-256-GCM seal+open of the same frames, and a plain
// socket copy of the same bytes over loopback TCP.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <sys/socket.h>
#include <unistd.h>

#include "support/ChannelPair.h"
#include "support/FdStream.h"

namespace {

constexpr size_t frameSize = 1 << 20;
using Clock = std::chrono::steady_clock;

// Counts in decimal megabytes: 512 frames of 1 MiB are 536870912 bytes, so a run of one second
// prints 537 MB/s.
double megabytesPerSecond(size_t bytes, Clock::duration elapsed) {
    return static_cast<double>(bytes) / 1e6 / std::chrono::duration<double>(elapsed).count();
}

// Seals and opens in turn on one thread, while the two ends of a channel run on two. The ratio
// against this figure can therefore exceed 100 %.
double rawCipher(int frames) {
    Crypto::AesGcm cipher(Crypto::randomBytes(32));
    // Both operations work in place, so after each open the buffer holds the plaintext again and
    // serves the next frame without a copy.
    Bytes buffer(frameSize, 0x5A);
    std::array<uint8_t, 16> tag{};
    auto start = Clock::now();
    for (int i = 0; i < frames; ++i) {
        Crypto::AesGcm::Nonce nonce{};
        nonce[11] = static_cast<uint8_t>(i);
        cipher.seal(nonce, buffer, tag);
        cipher.open(nonce, buffer, tag);
    }
    return megabytesPerSecond(frameSize * static_cast<size_t>(frames), Clock::now() - start);
}

// Sends on a second thread while this one receives. With both on one thread, a send that fills the
// transport would wait for a reader that never gets its turn.
double overChannels(Channel& sender, Channel& receiver, int frames) {
    Bytes payload(frameSize, 0x5A);
    auto start = Clock::now();
    std::thread writer([&] {
        for (int i = 0; i < frames; ++i) sender.send(Frame::data, payload);
    });
    size_t received = 0;
    for (int i = 0; i < frames; ++i) received += receiver.receive().payload().size();
    writer.join();
    // A total other than frames times 1 MiB stops the program, because a speed computed from lost
    // bytes would mean nothing.
    if (received != frameSize * static_cast<size_t>(frames)) std::abort();
    return megabytesPerSecond(received, Clock::now() - start);
}

double plainSocketCopy(int frames) {
    auto [client, server] = loopbackTcpPair();
    auto start = Clock::now();
    std::thread writer([client = client, frames] {
        Bytes buffer(frameSize, 0x5A);
        for (int i = 0; i < frames; ++i)
            for (size_t done = 0; done < buffer.size();)
                done += static_cast<size_t>(::send(client, buffer.data() + done, buffer.size() - done, 0));
        ::shutdown(client, SHUT_WR);
    });
    Bytes buffer(frameSize);
    size_t total = 0;
    // recv may return any part of a frame, so bytes are counted and not calls. The return of 0
    // that ends the loop comes from the writer's shutdown.
    for (ssize_t n; (n = ::recv(server, buffer.data(), buffer.size(), 0)) > 0;) total += static_cast<size_t>(n);
    writer.join();
    ::close(client);
    ::close(server);
    return megabytesPerSecond(total, Clock::now() - start);
}

ChannelPair tcpChannels() {
    auto [client, server] = loopbackTcpPair();
    ChannelPair pair;
    auto senderStream = std::make_shared<FdStream>(client);
    auto receiverStream = std::make_shared<FdStream>(server);
    // The two channels are constructed at the same time on two threads: a constructor that waits
    // for its peer's bytes would block forever if they were built one after the other. Capturing
    // by reference works because sender.get() below waits for the task before the locals go away.
    auto sender =
        std::async(std::launch::async, [&] { return std::make_unique<Channel>(senderStream, Channel::Role::sender); });
    pair.receiver = std::make_unique<Channel>(receiverStream, Channel::Role::receiver);
    pair.sender = sender.get();
    return pair;
}

void row(const char* what, double measured, const char* reference, double base) {
    std::printf("%-34s %9.0f MB/s   %-30s %9.0f MB/s   %5.0f %%\n", what, measured, reference, base,
                100.0 * measured / base);
}

}  // namespace

int main(int argc, char** argv) {
    // The argument is the number of frames, so the default of 512 moves 512 MiB in each test.
    int frames = argc > 1 ? std::atoi(argv[1]) : 512;
    std::printf("%d frames of 1 MiB each\n", frames);
    std::printf("%-34s %14s   %-30s %14s   %7s\n", "measured", "", "reference (same run)", "", "ratio");

    // Measured once and used as the base of two rows, the in-memory one and the last.
    double cipher = rawCipher(frames);
    ChannelPair memory = makeChannelPair();
    row("Channel over in-memory pair", overChannels(*memory.sender, *memory.receiver, frames),
        "raw AES-256-GCM seal+open", cipher);

    double plain = plainSocketCopy(frames);
    ChannelPair tcp = tcpChannels();
    // One run over TCP is set against both references: the socket copy shows the share left by the
    // transport, the cipher the share left by the encryption.
    double overTcp = overChannels(*tcp.sender, *tcp.receiver, frames);
    row("Channel over loopback TCP", overTcp, "plain loopback socket copy", plain);
    row("Channel over loopback TCP", overTcp, "raw AES-256-GCM seal+open", cipher);
    return 0;
}
