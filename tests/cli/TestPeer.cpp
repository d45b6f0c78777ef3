// A peer app's side of the wire for end-to-end tests between test hosts,
// scripted from the command line; prints one JSON line per conversation.
//
//   quorvel-test-peer deliver HOST PORT NAME:SIZE... [--again SECONDS]...
//       Offers one batch of files (bytes 0x61 of the given sizes), streams
//       them once accepted and sends done, then leaves without reading the
//       acknowledgement, as a sender whose link broke at that moment. Each
//       --again offers the same batch again that many seconds after the one
//       before and this time reads the answer to done.
//       Prints {"answer": "accept"|"reject", "offsets": [...], "ack": bool|null}.
//   quorvel-test-peer hold HOST PORT FROM COUNT SECONDS
//       COUNT throwaway identities, each offering a batch from address FROM
//       and waiting for the answer; a refused or closed offer is made again
//       by a new identity at once. Ends after SECONDS and prints
//       {"offers": N, "refused": N}.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Uuid.h"
#include "transport/TCPStream.h"
#include "wire/Channel.h"
#include "wire/Identity.h"
#include "wire/Json.h"

namespace {

std::shared_ptr<TCPStream> connectFrom(const std::string& from, const std::string& host, std::uint16_t port) {
    if (from.empty()) return TCPStream::connect(host, port);
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, from.c_str(), &address.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        if (fd >= 0) ::close(fd);
        throw std::runtime_error("bind " + from);
    }
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, host.c_str(), &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        ::close(fd);
        throw std::runtime_error("connect " + host);
    }
    return std::make_shared<TCPStream>(fd, host);
}

struct File {
    std::string name;
    std::int64_t size;
};

Json offerOf(const Channel& channel, const Identity& me, const std::string& batch, const std::vector<File>& files) {
    Json list = Json::array();
    for (const File& file : files) list.push_back({{"name", file.name}, {"size", file.size}, {"mtime", 1700000000}});
    return Json{{"from", channel.from(me)}, {"batch", batch}, {"text", false}, {"files", list}};
}

// One conversation of `deliver`.
Json deliverOnce(const std::string& host, std::uint16_t port, const Identity& me, const std::string& batch,
                 const std::vector<File>& files, bool readAck) {
    auto stream = connectFrom("", host, port);
    Channel channel(stream, Channel::Role::sender);
    channel.send(Frame::offer, json(offerOf(channel, me, batch, files)));
    Message reply = channel.receive();
    if (reply.frame != Frame::accept) return Json{{"answer", "reject"}, {"offsets", nullptr}, {"ack", nullptr}};
    Json offsets = object(reply.payload()).value("offsets", Json::array());
    for (std::uint32_t i = 0; i < files.size(); ++i) {
        const std::int64_t from =
            i < offsets.size() && offsets[i].is_number_integer() ? offsets[i].get<std::int64_t>() : 0;
        Bytes index;
        appendBE(index, i);
        for (std::int64_t at = from; at < files[i].size;) {
            const auto count = std::min<std::int64_t>(files[i].size - at, 1 << 20);
            Bytes payload = index;
            payload.resize(4 + static_cast<std::size_t>(count), 0x61);
            channel.send(Frame::data, payload);
            at += count;
        }
        channel.send(Frame::end, index);
    }
    channel.send(Frame::done);
    Json ack = nullptr;
    if (readAck) {
        ack = channel.receive().frame == Frame::ack;
    } else {
        // The acknowledgement arrives and is never read: the link "broke".
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    stream->close();
    return Json{{"answer", "accept"}, {"offsets", offsets}, {"ack", ack}};
}

int deliver(const std::vector<std::string>& args) {
    const std::string host = args.at(0);
    const auto port = static_cast<std::uint16_t>(std::stoi(args.at(1)));
    std::vector<File> files;
    std::vector<double> again;
    for (std::size_t i = 2; i < args.size(); ++i) {
        if (args[i] == "--again") {
            again.push_back(std::stod(args.at(++i)));
            continue;
        }
        const auto colon = args[i].rfind(':');
        files.push_back(File{args[i].substr(0, colon), std::stoll(args[i].substr(colon + 1))});
    }
    const Identity me{Crypto::PrivateKey::generate(), "Телефон", "android"};
    const std::string batch = randomUuid();
    std::cout << deliverOnce(host, port, me, batch, files, false).dump() << std::endl;
    for (double seconds : again) {
        std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
        std::cout << deliverOnce(host, port, me, batch, files, true).dump() << std::endl;
    }
    return 0;
}

int hold(const std::vector<std::string>& args) {
    const std::string host = args.at(0);
    const auto port = static_cast<std::uint16_t>(std::stoi(args.at(1)));
    const std::string from = args.at(2);
    const int count = std::stoi(args.at(3));
    const double seconds = std::stod(args.at(4));
    std::atomic<int> offers{0};
    std::atomic<int> refused{0};
    for (int i = 0; i < count; ++i) {
        std::thread([&] {
            for (;;) {
                try {
                    const Identity me{Crypto::PrivateKey::generate(), "Не я", "android"};
                    auto stream = connectFrom(from, host, port);
                    Channel channel(stream, Channel::Role::sender);
                    channel.send(Frame::offer, json(offerOf(channel, me, randomUuid(), {File{"x.bin", 1}})));
                    ++offers;
                    if (channel.receive().frame != Frame::accept) ++refused;
                } catch (const std::exception&) {
                    ++refused;
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
                }
            }
        }).detach();
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    std::cout << Json{{"offers", offers.load()}, {"refused", refused.load()}}.dump() << std::endl;
    std::_Exit(0);  // the threads are blocked on their links
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    try {
        if (!args.empty() && args[0] == "deliver") return deliver({args.begin() + 1, args.end()});
        if (!args.empty() && args[0] == "hold") return hold({args.begin() + 1, args.end()});
    } catch (const std::exception& error) {
        std::cerr << "quorvel-test-peer: " << error.what() << std::endl;
        return 1;
    }
    std::cerr << "usage: quorvel-test-peer deliver|hold ...\n";
    return 2;
}
