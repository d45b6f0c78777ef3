#pragma once
// A blocking IPv4 TCP connection as a ByteStream.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "transport/Limits.h"
#include "wire/ByteStream.h"

class TCPStream : public ByteStream {
public:
    // Takes ownership of a connected descriptor. Sets keep-alive and the
    // default time-outs (Limits::streamRead, Limits::streamWrite).
    TCPStream(int fd, std::string remote);
    ~TCPStream() override;
    TCPStream(const TCPStream&) = delete;
    TCPStream& operator=(const TCPStream&) = delete;

    // What a connection that could not be made fails with.
    static constexpr const char* noAnswer = "Устройство не отвечает";

    // Connects to dotted-quad `host`, waiting at most `wait`. Throws
    // ZintError "Неверный адрес", "Нет сети" or noAnswer.
    static std::shared_ptr<TCPStream> connect(const std::string& host, std::uint16_t port,
                                              std::chrono::seconds wait = Limits::connectWait);

    bool hungUp() const override;
    void setTimeouts(std::chrono::seconds read, std::chrono::seconds write);

    // Both throw ZintError "Связь прервалась" on any failure, time-out,
    // end of stream or after close().
    Bytes read(size_t count) override;
    size_t readSome(std::span<uint8_t> out) override;
    // Wakes once per `wakePiece` bytes instead of once per packet: on a fast
    // link a wake-up for every packet (some 12 000 per GiB) costs both ends
    // about as much CPU time as copying the bytes. The kernel still wakes the
    // reader early when its window is too small to ever bring a piece.
    void readInto(std::span<uint8_t> out) override;
    // Larger pieces make the kernel grow the receive buffer far beyond what
    // the link needs (29 MB with 256 KiB): a receiver that stops answering
    // would then take that much more before its sender notices.
    static constexpr size_t wakePiece = 64 << 10;
    void write(ByteView bytes) override;
    // Shuts the connection down so blocked calls on other threads return at
    // once; the descriptor itself stays reserved until destruction, so its
    // number cannot be reused under a thread that still holds it.
    void close() override;
    std::int64_t chunk() const override { return maxChunk; }

    // The peer's dotted-quad address: as accepted, or as given to connect.
    const std::string& remote() const { return remote_; }

private:
    // The reading thread's own: the low-water mark the socket has now.
    void setLowWater(int bytes);
    int lowWater_ = 1;
    int fd_;
    std::mutex lock_;
    std::atomic<bool> closed_{false};
    const std::string remote_;
};
