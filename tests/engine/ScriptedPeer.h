#pragma once
// A peer app's side of the wire, scripted frame by frame: what a phone (or a
// hostile host) sends an Engine, over real TCP.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "platform/Crypto.h"
#include "transport/TCPStream.h"
#include "wire/Channel.h"
#include "wire/Identity.h"
#include "wire/Json.h"

// One connection of a peer app to an Engine over TCP, driven frame by frame.
// A TCP connection to 127.0.0.1:`port` from the loopback address `source`,
// as if from another host.
inline std::shared_ptr<TCPStream> streamFrom(const std::string& source, std::uint16_t port) {
    if (source.empty()) return TCPStream::connect("127.0.0.1", port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) throw std::runtime_error("bind");
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect");
    }
    return std::make_shared<TCPStream>(fd, "127.0.0.1");
}

struct PeerConnection {
    std::shared_ptr<TCPStream> stream;
    Channel channel;
    explicit PeerConnection(std::uint16_t port, const std::string& source = "")
        : stream(streamFrom(source, port)), channel(stream, Channel::Role::sender) {}
    ~PeerConnection() { stream->close(); }
    void offer(const Identity& me, const std::string& batch, const Json& files, bool text = false) {
        channel.send(Frame::offer,
                     json(Json{{"from", channel.from(me)}, {"batch", batch}, {"text", text}, {"files", files}}));
    }
    // The accept JSON, or nullopt for any other answer.
    std::optional<Json> answer() {
        Message reply = channel.receive();
        if (reply.frame != Frame::accept) return std::nullopt;
        return object(reply.payload());
    }
    void data(std::uint32_t index, ByteView bytes) {
        Bytes payload;
        appendBE(payload, index);
        payload.insert(payload.end(), bytes.begin(), bytes.end());
        channel.send(Frame::data, payload);
    }
    void end(std::uint32_t index) {
        Bytes payload;
        appendBE(payload, index);
        channel.send(Frame::end, payload);
    }
    // Sends done; whether the Engine acknowledged the batch.
    bool done() {
        channel.send(Frame::done);
        return channel.receive().frame == Frame::ack;
    }
};

// Sends one whole offer to an Engine the way a peer app would, from a thread
// of its own while the test runs the main loop.
struct ScriptedPeer {
    Identity me{Crypto::PrivateKey::generate(), "Телефон", "android"};
    std::string source;  // the loopback address it connects from; empty: any

    // Offers `files` as `batch`; on accept sends each file's bytes. Returns
    // "ack", "reject" or the error that ended the conversation.
    std::future<std::string> offer(std::uint16_t port, bool text,
                                   std::vector<std::pair<std::string, std::string>> files, std::string batch = "B") {
        return std::async(std::launch::async, [this, port, text, files, batch] {
            try {
                PeerConnection peer(port, source);
                Json list = Json::array();
                for (const auto& [name, bytes] : files)
                    list.push_back({{"name", name}, {"size", bytes.size()}, {"mtime", 0}});
                peer.offer(me, batch, list, text);
                if (!peer.answer()) return std::string("reject");
                for (std::uint32_t i = 0; i < files.size(); ++i) {
                    const std::string& bytes = files[i].second;
                    peer.data(i, ByteView(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()));
                    peer.end(i);
                }
                return std::string(peer.done() ? "ack" : "other");
            } catch (const std::exception& error) {
                return std::string(error.what());
            }
        });
    }
};
