/*
 * Builds a connected sender and receiver Channel for tests, and identities with fresh keys.
 */
#pragma once
// Two channels built against each other over an in-memory stream pair.
#include <future>
#include <memory>

#include "support/MemoryStream.h"
#include "wire/Channel.h"

struct ChannelPair {
    std::shared_ptr<MemoryStream> senderStream;
    std::shared_ptr<MemoryStream> receiverStream;
    std::unique_ptr<Channel> sender;
    std::unique_ptr<Channel> receiver;
};

inline ChannelPair makeChannelPair(std::int64_t chunk = maxChunk) {
    ChannelPair pair;
    std::tie(pair.senderStream, pair.receiverStream) = memoryStreamPair(chunk);
    // One end is built on a second thread so that neither constructor has to return before the
    // other starts. The task uses pair by reference, which must therefore outlive it.
    auto sender = std::async(std::launch::async,
                             [&] { return std::make_unique<Channel>(pair.senderStream, Channel::Role::sender); });
    pair.receiver = std::make_unique<Channel>(pair.receiverStream, Channel::Role::receiver);
    // Waits for the other thread and rethrows here whatever its constructor threw.
    pair.sender = sender.get();
    return pair;
}

// Each call generates a new key, so two identities with the same name still differ.
inline Identity makeIdentity(std::string name = "Тестовый", std::string platform = "mac") {
    return Identity{Crypto::PrivateKey::generate(), std::move(name), std::move(platform)};
}
