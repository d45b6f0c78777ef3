// The receiver's whole path from offer to commit, against a hostile sender
// over an in-memory link. The input is a script of frames: a type byte, a
// 16-bit big-endian length and the payload. An offer payload without "from"
// gets a genuine identity block, so the fuzzer reaches what lies behind it.
// Always: the connection is closed when the call ends, and every file lands
// directly inside the save folder.
#include <cstdint>
#include <future>

#include "Fixed.h"
#include "platform/Placement.h"
#include "support/MemoryStream.h"
#include "transfer/Transfer.h"
#include "wire/Channel.h"

namespace {

namespace fs = std::filesystem;

class Saving : public Receiver {
public:
    Identity identity() const override { return me_; }
    fs::path partsFolder() const override { return Fixed::root() / "save" / ".zint-parts"; }
    bool alreadyAccepted(const Offer&) override { return false; }
    bool ask(const Offer&) override { return true; }
    void started(const Offer&, std::shared_ptr<CancelFlag>) override {}
    std::string commit(const fs::path& part, const std::string& name) override {
        fs::path placed = placer_.link(part, Fixed::root() / "save", name);
        if (placed.parent_path() != Fixed::root() / "save" || name.find('/') != std::string::npos) std::abort();
        return placed.string();
    }
    std::optional<Saved> saved(const Offer&, size_t) override { return std::nullopt; }
    void remember(const Offer&, size_t, const Saved&, const Stamp&) override {}
    std::optional<std::int64_t> freeSpace(const fs::path&) const override { return std::int64_t{1} << 40; }

private:
    Identity me_ = Fixed::identity("Компьютер", 2);
    Placement::Placer placer_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::error_code ignored;
    fs::remove_all(Fixed::root() / "save", ignored);
    fs::create_directories(Fixed::root() / "save", ignored);
    static Identity sender = Fixed::identity("Телефон", 1);

    auto [ours, theirs] = memoryStreamPair(maxChunk, 8 << 20);
    Saving receiver;
    auto received = std::async(std::launch::async, [&, ours = ours] {
        try {
            return Transfer::receive(ours, receiver, std::make_shared<CancelFlag>(), nullptr).has_value();
        } catch (const std::exception&) {
            return false;
        }
    });
    try {
        Channel channel(theirs, Channel::Role::sender, Fixed::key(4));
        for (size_t at = 0; at + 3 <= size;) {
            auto type = static_cast<Frame>(data[at]);
            size_t length = std::min<size_t>(size_t{data[at + 1]} << 8 | data[at + 2], size - at - 3);
            ByteView payload(data + at + 3, length);
            at += 3 + length;
            Json offer = type == Frame::offer ? object(payload) : Json();
            if (type == Frame::offer && !offer.empty() && !offer.contains("from")) {
                offer["from"] = channel.from(sender);
                channel.send(type, json(offer));
            } else {
                channel.send(type, payload);
            }
        }
    } catch (const std::exception&) {
    }
    theirs->close();
    (void)received.get();
    // Everything placed is a plain entry of the save folder.
    for (const auto& entry : fs::recursive_directory_iterator(Fixed::root() / "save")) {
        fs::path relative = entry.path().lexically_relative(Fixed::root() / "save");
        if (relative.empty() || *relative.begin() == "..") std::abort();
    }
    for (const auto& entry : fs::directory_iterator(Fixed::root()))
        if (entry.path().filename() != "save") std::abort();
    return 0;
}
