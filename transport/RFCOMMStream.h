#pragma once
#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "transport/RFCOMMDialer.h"
#include "wire/ByteStream.h"

// The secure channel's byte stream over a Bluetooth RFCOMM socket. Incoming
// sockets are handed over by BlueZ (see Bluetooth), outgoing ones are opened
// by connect(). Any connected stream socket works, which is how the stream
// is exercised without Bluetooth hardware.
class RFCOMMStream : public ByteStream {
public:
    static constexpr std::int64_t rfcommChunk = 16384;
    // Smaller pieces than this are never written, whatever the link reports.
    static constexpr std::size_t minimumMtu = 23;
    // BlueZ's RFCOMM sockets do not reveal the negotiated MTU; the kernel
    // cuts every write into frames of that size itself, so one chunk per
    // write keeps the system calls few without exceeding the link.
    static constexpr std::size_t kernelFramedMtu = rfcommChunk;
    static constexpr std::chrono::milliseconds idleLimit = std::chrono::seconds(90);

    // Opens the Zint service on the device with this address ("AA:BB:CC:DD:EE:FF").
    // Blocks for up to about 35 s: never call it on the main thread.
    static std::shared_ptr<RFCOMMStream> connect(const std::string& address,
                                                 const RFCOMMDialer& dialer = RFCOMMDialer::system());

    // Takes ownership of the connected `socket`. Writes go out in pieces of
    // at most `mtu` bytes (never fewer than minimumMtu); a read or write that
    // waits longer than `idle` for the link fails.
    RFCOMMStream(int socket, std::size_t mtu, std::chrono::milliseconds idle = idleLimit);
    ~RFCOMMStream() override;
    RFCOMMStream(const RFCOMMStream&) = delete;
    RFCOMMStream& operator=(const RFCOMMStream&) = delete;

    Bytes read(size_t count) override;
    void write(ByteView bytes) override;
    void close() override;
    std::int64_t chunk() const override { return rfcommChunk; }

private:
    // Waits until the socket is ready for `events`; throws when the stream
    // is closed meanwhile or the link stays silent past the idle limit.
    void await(short events);
    void send(ByteView piece);

    int socket_;
    int wake_;  // an eventfd that close() signals to end every wait
    std::size_t piece_;
    std::chrono::milliseconds idle_;
    std::atomic<bool> closed_{false};
};
