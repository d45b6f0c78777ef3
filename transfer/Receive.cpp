/*
 * Serves one incoming connection from its first frame. A who frame is answered with this side's
 * identity and nothing more; otherwise the frame has to be an offer, which is checked, cleaned,
 * and then either recognised as accepted earlier or put to the user. A refusal sends reject and,
 * like the identity exchange, returns nothing, while an accepted offer goes to IncomingBatch,
 * whose result is returned.
 */
#include <algorithm>

#include "transfer/IncomingBatch.h"
#include "transfer/OfferReader.h"
#include "transfer/StreamGuard.h"
#include "transfer/Transfer.h"
#include "wire/BufferedReader.h"
#include "wire/Channel.h"
#include "wire/Json.h"

namespace Transfer {
namespace {

[[noreturn]] void invalidOffer() { throw ZintError("Неверное предложение"); }

// The offer of the first frame, checked and cleaned; throws when it is not one.
Offer readOffer(const Channel& channel, const Message& first) {
    if (first.frame != Frame::offer) invalidOffer();
    OfferPayload payload = readOfferPayload(first.payload(), maxFiles);
    std::optional<std::string> batch = stringAt(payload.rest, "batch");
    if (!payload.object || !batch || batch->size() > maxBatchLength || !payload.files || payload.files->empty())
        invalidOffer();

    Offer offer;
    offer.from = channel.verify(valueAt(payload.rest, "from"));
    offer.batch = *batch;
    offer.text = booleanAt(payload.rest, "text").value_or(false);
    offer.code = channel.code();
    offer.files.reserve(payload.files->size());
    // Odd entries are adjusted rather than refused: a missing name reaches safeName as an empty
    // one, and a size of -5 becomes 0.
    for (const OfferPayload::File& file : *payload.files) {
        offer.files.push_back(Offer::File{
            safeName(file.name.value_or("")),
            std::clamp<std::int64_t>(file.size.value_or(0), 0, maxFileSize),
            file.mtime.value_or(0),
        });
    }
    // Computed last, once the sender, batch and files it depends on are filled in.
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

    if (first.frame == Frame::who) {
        channel.verify(valueAt(object(first.payload()), "from"));
        channel.send(Frame::me, json(Json{{"from", channel.from(with.identity())}}));
        return std::nullopt;
    }

    Offer offer = readOffer(channel, first);
    if (offer.text && (offer.files.size() != 1 || offer.files.front().size > maxTextSize))
        throw ZintError("Слишком большой текст");
    // The order matters: an offer accepted before skips the question, so a resumed batch does not
    // wait for the user.
    if (!with.alreadyAccepted(offer) && !with.ask(offer)) {
        channel.send(Frame::reject);
        return std::nullopt;
    }
    // Has to come before the next line, which moves the offer away.
    with.started(offer, flag);
    return IncomingBatch(channel, with, std::move(offer), *flag, progress).run();
}

}  // namespace Transfer
