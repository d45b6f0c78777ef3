#pragma once
// A minimal stream over a connected socket descriptor, for tests and
// benchmarks that need real kernel sockets on loopback.
#include <atomic>
#include <utility>

#include "wire/ByteStream.h"

class FdStream : public ByteStream {
public:
    explicit FdStream(int fd) : fd_(fd) {}
    ~FdStream() override;
    Bytes read(size_t count) override;
    void write(ByteView bytes) override;
    void close() override;
    std::int64_t chunk() const override { return maxChunk; }
    bool hungUp() const override;
    int fd() const { return fd_; }

private:
    int fd_;
    std::atomic<bool> closed_{false};
};

// A connected TCP pair over 127.0.0.1 (client end, server end).
std::pair<int, int> loopbackTcpPair();
