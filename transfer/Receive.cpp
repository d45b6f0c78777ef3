#include <algorithm>

#include "transfer/Helper.h"
#include "transfer/PartHold.h"
#include "transfer/PartsFolder.h"
#include "transfer/PosixFile.h"
#include "transfer/StoreBehind.h"
#include "transfer/StreamGuard.h"
#include "transfer/Transfer.h"
#include "wire/BufferedReader.h"
#include "wire/Channel.h"
#include "wire/Json.h"

namespace Transfer {
namespace {

// A file that arrives whole in one frame up to this size is kept in memory
// until its end frame and then written straight to its place: no part file,
// half the system calls for a batch of small files.
constexpr std::int64_t wholeUpTo = 256 << 10;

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

// Every part of the offer, held by this connection alone until it ends.
PartHold holdParts(const Offer& offer, const PartsFolder& folder, const std::vector<std::string>& parts) {
    const std::string normal = PartHold::folderKey(folder.path());
    std::vector<std::string> paths;
    std::vector<std::string> names;
    paths.reserve(parts.size());
    names.reserve(parts.size());
    for (std::size_t i = 0; i < parts.size(); ++i) {
        paths.push_back(normal + parts[i]);
        names.push_back(offer.files[i].name);
    }
    return PartHold(paths, names);
}

// The part file being written.
struct OpenPart {
    std::size_t index;
    PosixFile file;
    PartsFolder::FileId id;
    std::int64_t written;  // its length once the write in flight is done
};

// One accepted offer being received.
class Incoming {
public:
    Incoming(Channel& channel, Receiver& with, Offer offer, const CancelFlag& flag, const Progress& progress)
        : channel_(channel),
          with_(with),
          offer_(std::move(offer)),
          flag_(flag),
          progress_(progress),
          folder_(with_.partsFolder()),
          parts_(partNames(offer_)),
          hold_(holdParts(offer_, folder_, parts_)),
          completed_(offer_.files.size(), false) {}

    // Files the helpers wrote before the batch broke off are remembered, so
    // that a resumed batch does not write them again.
    ~Incoming() {
        if (!store_) return;
        try {
            for (StoreBehind::Stored& one : store_->collect(StoreBehind::Wait::forAll))
                if (!one.failure && one.where)
                    with_.remember(offer_, one.index, Saved{offer_.files[one.index].name, *one.where});
        } catch (const std::exception&) {
        }
    }
    Incoming(const Incoming&) = delete;
    Incoming& operator=(const Incoming&) = delete;

    Received run() {
        existing_ = folder_.names();
        for (size_t i = 0; i < offer_.files.size(); ++i) {
            offsets_.push_back(heldBytes(i));
            total_ += offer_.files[i].size;
            received_ += offsets_.back();
        }
        std::optional<std::int64_t> free = with_.freeSpace(folder_.path());
        if (free && *free >= 1 && *free < total_ - received_) {
            channel_.send(Frame::reject);
            throw ZintError("Не хватает места на диске");
        }
        channel_.send(Frame::accept, json(Json{{"from", channel_.from(with_.identity())}, {"offsets", offsets_}}));
        // Only files that can arrive whole are stored by helpers: a batch of
        // large files starts none.
        std::size_t wholeOnes = 0;
        for (std::size_t i = 0; i < offer_.files.size(); ++i)
            wholeOnes += offsets_[i] == 0 && offer_.files[i].size <= wholeUpTo ? 1 : 0;
        if (wholeOnes >= StoreBehind::worthFrom) {
            store_.emplace([this](std::size_t index, ByteView bytes) {
                stopIfCancelled();
                return with_.store(offer_.files[index].name, bytes);
            });
            if (!store_->running()) store_.reset();
        }

        try {
            return receiveFiles();
        } catch (const std::exception&) {
            if (flag_.cancelled()) tellCancelled();
            throw;
        }
    }

private:
    Received receiveFiles() {
        for (;;) {
            Message message = channel_.receive();
            switch (message.frame) {
            case Frame::data:
            case Frame::end:
                fileFrame(std::move(message));
                break;
            case Frame::done:
                if (store_) settle(store_->collect(StoreBehind::Wait::forAll));
                if (std::find(completed_.begin(), completed_.end(), false) != completed_.end())
                    throw ZintError("Получены не все файлы");
                stopIfCancelled();
                channel_.send(Frame::ack);
                return Received{std::move(offer_), std::move(saved_)};
            default:
                throw SenderCancelled();
            }
        }
    }

    // The user here stopped the batch: the sender hears it on the link it
    // still holds, with the frame that refuses the batch (as its next attempt
    // would be refused), instead of taking the closed link for a lost one.
    // A link already closed (a newer connection took the batch over, or the
    // program ends) is past telling.
    void tellCancelled() noexcept {
        try {
            channel_.send(Frame::reject);
        } catch (const std::exception&) {
        }
    }

    std::int64_t heldBytes(size_t index) const {
        const std::int64_t size = offer_.files[index].size;
        if (with_.saved(offer_, index)) return size;
        if (!existing_.contains(parts_[index])) return 0;
        std::int64_t existing = folder_.held(parts_[index]);
        // A part longer than the offer is not ours to trust: start over.
        return existing > size ? 0 : existing;
    }

    void fileFrame(Message message) {
        ByteView payload = message.payload();
        if (payload.size() < 4) throw ZintError("Повреждённые данные");
        const std::size_t index = uint32BE(payload, 0);
        if (index >= offer_.files.size() || completed_[index]) throw ZintError("Неверный номер файла");
        if (std::optional<Saved> earlier = with_.saved(offer_, index)) {
            if (message.frame == Frame::data) throw ZintError("Файл уже получен");
            saved_.push_back(*earlier);
            completed_[index] = true;
            return;
        }
        if (whole_) {
            if (message.frame == Frame::end && whole_->index == index) return storeWhole();
            spillWhole();
        }
        if (message.frame == Frame::data && arrivesWhole(index, payload.size() - 4)) {
            whole_ = Whole{index, std::move(message)};
            return;
        }
        openPart(index);
        if (message.frame == Frame::data) write(std::move(message));
        else finish(index);
    }

    bool arrivesWhole(std::size_t index, std::size_t count) const {
        const std::int64_t size = offer_.files[index].size;
        return offsets_[index] == 0 && static_cast<std::int64_t>(count) == size && size <= wholeUpTo &&
               !existing_.contains(parts_[index]) && !(open_ && open_->index == index);
    }

    // The file held whole ends: straight to its place, where the receiver can.
    void storeWhole() {
        stopIfCancelled();
        const std::size_t index = whole_->index;
        if (store_ && !spillAll_) {
            // Complete as far as the wire goes; stored by a helper, and
            // recorded as it comes back.
            store_->put(index, std::move(whole_->message));
            whole_.reset();
            completed_[index] = true;
            return settle(store_->collect(StoreBehind::Wait::no));
        }
        const Offer::File& file = offer_.files[index];
        ByteView bytes = whole_->message.payload().subspan(4);
        std::optional<std::string> where = with_.store(file.name, bytes);
        if (!where) {
            spillWhole();
            return finish(index);
        }
        received_ += static_cast<std::int64_t>(bytes.size());
        whole_.reset();
        if (progress_) progress_(received_, total_, file.name);
        Saved saved{file.name, *where};
        with_.remember(offer_, index, saved);
        saved_.push_back(std::move(saved));
        completed_[index] = true;
    }

    // Files stored by the helpers, in the order they arrived. A failure
    // ends the batch, after what was stored beside it is recorded.
    void settle(std::vector<StoreBehind::Stored> stored) {
        std::exception_ptr failure;
        for (StoreBehind::Stored& one : stored) {
            if (one.failure) {
                failure = failure ? failure : one.failure;
            } else if (!failure) {
                placed(one);
            }
        }
        if (!failure) return;
        for (StoreBehind::Stored& one : store_->collect(StoreBehind::Wait::forAll))
            if (!one.failure && one.where) recordStored(one.index, *one.where);
        std::rethrow_exception(failure);
    }

    void placed(StoreBehind::Stored& one) {
        if (one.where) return recordStored(one.index, *one.where);
        // This receiver keeps every file in a part first: so does the rest.
        spillAll_ = true;
        openPart(one.index);
        write(std::move(*one.message));
        finish(one.index);
    }

    void recordStored(std::size_t index, const std::string& where) {
        const Offer::File& file = offer_.files[index];
        received_ += file.size;
        if (progress_) progress_(received_, total_, file.name);
        Saved saved{file.name, where};
        with_.remember(offer_, index, saved);
        saved_.push_back(std::move(saved));
    }

    // The file held whole goes through a part, as any other.
    void spillWhole() {
        Whole whole = std::move(*whole_);
        whole_.reset();
        openPart(whole.index);
        write(std::move(whole.message));
    }

    void openPart(std::size_t index) {
        if (open_ && open_->index == index) return;
        closePart();
        PartsFolder::Part part = folder_.open(parts_[index]);
        // Bytes promised in the accept must still be there: cutting a part
        // that lost them "up" to its offset would fill the file with zeros.
        if (part.size < offsets_[index]) throw ZintError("Часть файла «" + offer_.files[index].name + "» пропала");
        if (part.size > offsets_[index]) part.file.truncate(offsets_[index]);
        open_.emplace(OpenPart{index, std::move(part.file), part.id, offsets_[index]});
    }

    void closePart() {
        if (!open_) return;
        awaitWrite();
        PosixFile file = std::move(open_->file);
        open_.reset();
        file.close();
    }

    // While one chunk is written on the helper thread the caller already
    // receives and decrypts the next frame.
    void write(Message message) {
        awaitWrite();
        stopIfCancelled();
        OpenPart& part = *open_;
        const Offer::File& file = offer_.files[part.index];
        const auto count = static_cast<std::int64_t>(message.payload().size() - 4);
        if (part.written + count > file.size) throw ZintError("Файл больше заявленного");
        const std::int64_t offset = part.written;
        part.written += count;
        inFlight_ = std::move(message);
        if (part.written < file.size) {
            writer_.run([this, offset] { open_->file.writeAt(offset, inFlight_->payload().subspan(4)); });
        } else {
            // The file's last bytes go straight to disk: its end follows at once.
            part.file.writeAt(offset, inFlight_->payload().subspan(4));
            reportWritten();
        }
    }

    // Waits for the chunk on its way to disk and reports it as held.
    void awaitWrite() {
        if (!writer_.pending()) return;
        writer_.await();
        reportWritten();
    }

    void reportWritten() {
        received_ += static_cast<std::int64_t>(inFlight_->payload().size() - 4);
        inFlight_.reset();
        if (progress_) progress_(received_, total_, offer_.files[open_->index].name);
    }

    // Frames read ahead may still be queued when the connection is cancelled
    // (a newer one took the batch over): none of them may reach the disk.
    void stopIfCancelled() const {
        if (flag_.cancelled()) throw ZintError("Отменено");
    }

    void finish(std::size_t index) {
        awaitWrite();
        stopIfCancelled();
        const Offer::File& file = offer_.files[index];
        if (open_->written != file.size) throw ZintError("Файл получен не полностью");
        PartsFolder::FileId id = open_->id;
        closePart();
        // Only the bytes this connection wrote are committed, never a file
        // put under the part's name meanwhile.
        if (!folder_.holds(parts_[index], id)) throw ZintError("Часть файла «" + file.name + "» пропала");
        Saved saved{file.name, with_.commit(folder_.path() / parts_[index], file.name)};
        with_.remember(offer_, index, saved);
        saved_.push_back(std::move(saved));
        completed_[index] = true;
    }

    Channel& channel_;
    Receiver& with_;
    Offer offer_;
    const CancelFlag& flag_;
    const Progress& progress_;
    PartsFolder folder_;
    std::vector<std::string> parts_;
    PartHold hold_;                             // before the writer: released only after the last write ended
    std::unordered_set<std::string> existing_;  // names in the parts folder when the offer came
    std::vector<std::int64_t> offsets_;
    std::int64_t total_ = 0;
    std::int64_t received_ = 0;
    std::vector<bool> completed_;
    std::vector<Saved> saved_;
    std::optional<OpenPart> open_;  // at most one part file is open at a time
    struct Whole {
        std::size_t index;
        Message message;
    };
    std::optional<Whole> whole_;        // a small file that arrived in one frame, until its end
    std::optional<Message> inFlight_;   // the data frame being written
    std::optional<StoreBehind> store_;  // small files written by helpers, in larger batches
    bool spillAll_ = false;             // the receiver stores no file whole
    Helper writer_;                     // last: a running write ends before the file and its bytes go
};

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
    return Incoming(channel, with, std::move(offer), *flag, progress).run();
}

}  // namespace Transfer
