#include <algorithm>

#include "transfer/IncomingBatch.h"
#include "transfer/StreamGuard.h"
#include "transfer/Transfer.h"
#include "wire/BufferedReader.h"
#include "wire/Channel.h"
#include "wire/Json.h"

namespace Transfer {
namespace {

[[noreturn]] void invalidOffer() { throw ZintError("Неверное предложение"); }

// The offer of the first frame, checked and cleaned; throws when it is not one.
Offer readOffer(const Channel& channel, const Message& first, const Json& payload) {
    if (first.frame != Frame::offer || payload.empty()) invalidOffer();
    std::optional<std::string> batch = stringAt(payload, "batch");
    const Json* files = valueAt(payload, "files");
    if (!batch || batch->size() > maxBatchLength || !files || !files->is_array() || files->empty() ||
        files->size() > maxFiles)
        invalidOffer();
    for (const Json& file : *files)
        if (!file.is_object()) invalidOffer();

    Offer offer;
    offer.from = channel.verify(valueAt(payload, "from"));
    offer.batch = *batch;
    offer.text = booleanAt(payload, "text").value_or(false);
    offer.code = channel.code();
    for (const Json& file : *files) {
        offer.files.push_back(Offer::File{
            safeName(stringAt(file, "name").value_or("")),
            std::clamp<std::int64_t>(integerAt(file, "size").value_or(0), 0, maxFileSize),
            integerAt(file, "mtime").value_or(0),
        });
    }
    offer.key = offerKey(offer);
    return offer;
}

}  // namespace

std::optional<Received> receive(const StreamPtr& stream, Receiver& with, const std::shared_ptr<CancelFlag>& flag,
                                const Progress& progress) {
    StreamGuard closer(*stream);
    FlagUse inUse(*flag, stream);
    // Frames are read where they are opened: a helper thread reading the
    // next one ahead cost more CPU in hand-overs than it won in time.
    Channel channel(std::make_shared<BufferedReader>(stream), Channel::Role::receiver);
    Message first = channel.receive();
    Json payload = object(first.payload());

    if (first.frame == Frame::who) {
        channel.verify(valueAt(payload, "from"));
        channel.send(Frame::me, json(Json{{"from", channel.from(with.identity())}}));
        return std::nullopt;
    }

    Offer offer = readOffer(channel, first, payload);
    if (offer.text && (offer.files.size() != 1 || offer.files.front().size > maxTextSize))
        throw ZintError("Слишком большой текст");
    if (!with.alreadyAccepted(offer) && !with.ask(offer)) {
        channel.send(Frame::reject);
        return std::nullopt;
    }
    with.started(offer, flag);
    return IncomingBatch(channel, with, std::move(offer), *flag, progress).run();
}

}  // namespace Transfer
