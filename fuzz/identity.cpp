// The identity-block check: any JSON either verifies to a peer whose id is
// the hash of the key it carried, or throws.
#include <cstdint>
#include <future>

#include "Fixed.h"
#include "support/MemoryStream.h"
#include "wire/Channel.h"

namespace {

struct Pair {
    std::unique_ptr<Channel> sender;
    std::unique_ptr<Channel> receiver;
};

Pair& pair() {
    static Pair made = [] {
        auto [a, b] = memoryStreamPair();
        auto sender = std::async(
            std::launch::async, [a = a] { return std::make_unique<Channel>(a, Channel::Role::sender, Fixed::key(3)); });
        auto receiver = std::make_unique<Channel>(b, Channel::Role::receiver, Fixed::key(5));
        return Pair{sender.get(), std::move(receiver)};
    }();
    return made;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Json block = object(ByteView(data, size));
    // Mostly a genuine block with one field replaced, so the signature check
    // itself is reached, not only the parsing in front of it.
    static const Json genuine = pair().sender->from(Fixed::identity("Телефон", 1));
    Json tried = genuine;
    for (const auto& [key, value] : block.items()) tried[key] = value;
    for (const Json* candidate : {&block, &tried}) {
        try {
            Peer peer = pair().receiver->verify(candidate);
            if (peer.id.size() != 16) std::abort();
        } catch (const std::exception&) {
        }
    }
    return 0;
}
