/*
 * Gives a test both ends of a transfer. TestReceiver takes the application's place: it answers
 * offers from preset fields, puts finished files into its save folder and keeps accepted offers
 * and saved files in memory under the offer's key. ScriptedSender runs the real Transfer::receive
 * against such a receiver on another thread, while the test sends frames by hand through the other
 * end of a memory stream pair. A normal run goes offer, answer, data and end for the files, then
 * done. The receive thread and the test meet in the TestReceiver, so its counters and maps are
 * guarded by a mutex.
 */
#pragma once
// Test doubles for the transfer protocol: a temporary folder, a Receiver that
// commits into a folder of its own, and helpers for files and frames.
#include <fcntl.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "platform/Crypto.h"
#include "support/ChannelPair.h"
#include "support/MemoryStream.h"
#include "support/Sandbox.h"
#include "transfer/Transfer.h"
#include "wire/Channel.h"

namespace fs = std::filesystem;

// Repeatable filler: the same size and seed give the same bytes, and a shorter pattern is the
// beginning of a longer one with the same seed. The arithmetic wraps at 32 bits. Seed 0 starts
// from state 1, the first step makes 1015568748, and its top byte is 60.
inline Bytes pattern(size_t size, uint32_t seed) {
    Bytes bytes(size);
    uint32_t state = seed * 2654435761u + 1;
    for (auto& byte : bytes) {
        state = state * 1664525u + 1013904223u;
        // The top byte is used because the low bits of such a generator repeat quickly; the lowest
        // byte would start over after 256 steps at the latest.
        byte = static_cast<uint8_t>(state >> 24);
    }
    return bytes;
}

inline void writeFile(const fs::path& path, ByteView bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as empty bytes, just like an empty file.
inline Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

inline std::string digest(const fs::path& path) { return Crypto::hex(Crypto::sha256(readFile(path))); }

// With no bytes given, the payload is the index alone, which is what end() sends.
inline Bytes indexPayload(uint32_t index, ByteView bytes = {}) {
    Bytes out;
    appendBE(out, index);
    out.insert(out.end(), bytes.begin(), bytes.end());
    return out;
}

// Remembers batches and saved files across connections, as the Engine does;
// commits by moving the part into its own folder under a free name.
class TestReceiver : public Receiver {
public:
    // Only the save folder is created here; the parts folder is merely named. Both lie under one
    // root because commit() uses rename, which cannot move a file to another file system.
    explicit TestReceiver(const fs::path& root, Identity me = makeIdentity("Приёмник"))
        : saveFolder(root / "saved"), me_(std::move(me)), parts_(root / "parts") {
        fs::create_directories(saveFolder);
    }

    Identity identity() const override {
        std::lock_guard guard(mutex);
        ++identityCalls;
        return me_;
    }
    fs::path partsFolder() const override { return parts_; }
    bool alreadyAccepted(const Offer& offer) override {
        std::lock_guard guard(mutex);
        ++calls;
        return accepted_.count(offer.key) > 0;
    }
    bool ask(const Offer& offer) override {
        std::lock_guard guard(mutex);
        ++asks;
        lastOffer = offer;
        return answer;
    }
    // The key is recorded here and not in ask(), so an offer that was refused stays unknown to
    // alreadyAccepted().
    void started(const Offer& offer, std::shared_ptr<CancelFlag>) override {
        std::lock_guard guard(mutex);
        accepted_.insert(offer.key);
    }
    std::string commit(const fs::path& part, const std::string& name) override {
        std::lock_guard guard(mutex);
        ++commits;
        fs::path target = saveFolder / name;
        // With "a.txt" taken, the next names tried are "a.txt (1)" and "a.txt (2)", the number
        // coming after the extension. The lock is held from this search to the rename, so two
        // commits cannot pick the same name and replace each other's file.
        for (int n = 1; fs::exists(target); ++n) target = saveFolder / (name + " (" + std::to_string(n) + ")");
        fs::rename(part, target);
        return target.string();
    }
    // With storesWhole, small files that arrive whole skip the part file, as
    // with the Engine.
    std::optional<Landed> store(const fs::path& part, const std::string& name, ByteView bytes) override {
        (void)part;
        std::lock_guard guard(mutex);
        if (!storesWhole) return std::nullopt;
        ++commits;
        fs::path target = saveFolder / name;
        for (int n = 1; fs::exists(target); ++n) target = saveFolder / (name + " (" + std::to_string(n) + ")");
        // The stream is a temporary that closes at the end of this statement, so the bytes are
        // written out before the location is returned.
        std::ofstream(target, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
        return Landed{target.string(), {}};
    }
    // Looked up by offer key and file index together, so file 0 of one batch is never taken for
    // file 0 of another.
    std::optional<Saved> saved(const Offer& offer, size_t index) override {
        std::lock_guard guard(mutex);
        auto found = saved_.find({offer.key, index});
        if (found == saved_.end()) return std::nullopt;
        return found->second;
    }
    void remember(const Offer& offer, size_t index, const Saved& saved, const Stamp&) override {
        std::lock_guard guard(mutex);
        saved_[{offer.key, index}] = saved;
    }
    std::optional<std::int64_t> freeSpace(const fs::path& folder) const override {
        return free ? *free : Receiver::freeSpace(folder);
    }

    // The location committed for one file of the only batch seen.
    std::optional<Saved> savedAt(size_t index) {
        std::lock_guard guard(mutex);
        // The map is ordered by offer key first, so with several batches the smallest key would
        // win; hence the limit to a single batch.
        for (auto& [key, value] : saved_)
            if (key.second == index) return value;
        return std::nullopt;
    }

    fs::path saveFolder;
    // Mutable so that the const identity() can lock it too.
    mutable std::mutex mutex;
    bool answer = true;
    bool storesWhole = false;
    // Two levels: unset, the real free space of the folder is asked for; set to a number, that
    // number is the answer; set to an empty inner optional, the answer is nullopt.
    std::optional<std::optional<std::int64_t>> free;
    int asks = 0;
    int calls = 0;
    int commits = 0;
    mutable int identityCalls = 0;
    Offer lastOffer;

private:
    Identity me_;
    fs::path parts_;
    std::set<std::string> accepted_;
    std::map<std::pair<std::string, size_t>, Saved> saved_;
};

// An empty result means that nothing was thrown. An exception not derived from std::exception
// passes through.
inline std::string errorOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const std::exception& error) {
        return error.what();
    }
    return "";
}

// The test plays the sending device against a real Transfer::receive.
struct ScriptedSender {
    StreamPtr stream;
    std::unique_ptr<Channel> channel;
    std::future<std::optional<Transfer::Received>> result;
    Identity me = makeIdentity("Отправитель");

    // The receive thread keeps a reference to the receiver, so the receiver must outlive this
    // object.
    explicit ScriptedSender(TestReceiver& receiver, Transfer::Progress progress = nullptr,
                            std::shared_ptr<CancelFlag> flag = std::make_shared<CancelFlag>()) {
        auto [mine, theirs] = memoryStreamPair(4096, 8 << 20);
        stream = mine;
        // std::launch::async starts the receiver at once; a deferred call would leave the test's
        // frames without a reader until get().
        result = std::async(std::launch::async, [theirs = theirs, &receiver, progress, flag] {
            return Transfer::receive(theirs, receiver, flag, progress);
        });
        channel = std::make_unique<Channel>(stream, Channel::Role::sender);
    }
    // A receiver still waiting for frames would keep the result's destructor waiting.
    ~ScriptedSender() { stream->close(); }

    void offer(const Json& files, bool text = false, const std::string& batch = "B") {
        channel->send(Frame::offer,
                      json(Json{{"from", channel->from(me)}, {"batch", batch}, {"text", text}, {"files", files}}));
    }
    // The answer to the offer: the accept JSON, or nullopt for reject.
    std::optional<Json> answer() {
        // Frames other than accept and reject throw, so a test stops here instead of parsing a
        // payload of another kind.
        Message reply = channel->receive();
        if (reply.frame == Frame::reject) return std::nullopt;
        if (reply.frame != Frame::accept) throw std::runtime_error("unexpected answer");
        return object(reply.payload());
    }
    // The offer as the receiver will understand `offer(files, text, batch)`.
    Offer expected(const Json& files, bool text = false, const std::string& batch = "B") const {
        // The key comes from the same offerKey() on fields prepared here, with names passed
        // through safeName() and absent fields taken as "" or 0. Only the sender's id is filled
        // in.
        Offer offer;
        offer.from.id = me.id();
        offer.batch = batch;
        offer.text = text;
        for (const Json& file : files)
            offer.files.push_back({Transfer::safeName(file.value("name", "")), file.value("size", std::int64_t{0}),
                                   file.value("mtime", std::int64_t{0})});
        offer.key = Transfer::offerKey(offer);
        return offer;
    }
    void data(uint32_t index, ByteView bytes) { channel->send(Frame::data, indexPayload(index, bytes)); }
    void end(uint32_t index) { channel->send(Frame::end, indexPayload(index)); }
    // Waits for one frame, and that frame decides the result, so an answer to the offer must have
    // been read before.
    bool done() {
        channel->send(Frame::done);
        return channel->receive().frame == Frame::ack;
    }
    // Runs frames that may meet a closed link once the receiver gave up.
    void tryTo(const std::function<void()>& frames) {
        try {
            frames();
        } catch (const std::exception&) {
        }
    }
    // Waits for the receiver to finish and uses up the future, so call it once and not after
    // result.get().
    std::string receiverError() {
        return errorOf([&] { result.get(); });
    }
};

// The size is only what the offer announces; a test may send a different number of bytes.
inline Json fileEntry(const std::string& name, std::int64_t size, std::int64_t mtime = 0) {
    return Json{{"name", name}, {"size", size}, {"mtime", mtime}};
}
