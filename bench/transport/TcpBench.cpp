// Throughput of TCPStream over loopback in maxChunk blocks, beside a bare
// descriptor stream doing the same over the same kernel path: what the
// stream's exact reads and whole writes cost over plain recv and send.
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "support/FdStream.h"
#include "transport/TCPServer.h"

namespace {

constexpr size_t totalBytes = size_t(1) << 30;

double megabytesPerSecond(ByteStream& writer, ByteStream& reader) {
    Bytes block(static_cast<size_t>(maxChunk), 0x5a);
    auto started = std::chrono::steady_clock::now();
    std::thread sending([&] {
        for (size_t sent = 0; sent < totalBytes; sent += block.size()) writer.write(block);
    });
    for (size_t received = 0; received < totalBytes; received += block.size()) reader.read(block.size());
    sending.join();
    std::chrono::duration<double> seconds = std::chrono::steady_clock::now() - started;
    return totalBytes / 1048576.0 / seconds.count();
}

}  // namespace

int main() {
    std::promise<std::shared_ptr<TCPStream>> accepted;
    TCPServer server(0, [&accepted](std::shared_ptr<TCPStream> stream) { accepted.set_value(std::move(stream)); });
    auto client = TCPStream::connect("127.0.0.1", server.port());
    auto peer = accepted.get_future().get();

    auto [clientFd, serverFd] = loopbackTcpPair();
    FdStream rawClient(clientFd), rawServer(serverFd);

    double reference = megabytesPerSecond(rawClient, rawServer);
    double measured = megabytesPerSecond(*client, *peer);
    std::printf("TCP loopback, %zu MiB in %lld-byte blocks\n", totalBytes >> 20, static_cast<long long>(maxChunk));
    std::printf("%-28s %10s\n", "stream", "MB/s");
    std::printf("%-28s %10.0f\n", "TCPStream", measured);
    std::printf("%-28s %10.0f   (reference)\n", "bare descriptor stream", reference);
    std::printf("ratio %.2f\n", measured / reference);
    return 0;
}
