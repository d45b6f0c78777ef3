/*
 * Receives the files of one offer over a channel. run first deals with parts an earlier run left
 * committed, answers with the bytes already held of each file, then passes data and end frames to
 * fileFrame. A file is either stored whole, on this thread or by a StoreBehind helper, or written
 * chunk by chunk to the one open part through writer_. Files stored in this run end in recorded,
 * while completed_ keeps an index from being taken twice.
 */
#include "transfer/IncomingBatch.h"

#include <algorithm>

#include "wire/Json.h"

namespace Transfer {
namespace {

// Every part of the offer, held by this connection alone until it ends.
PartHold holdParts(const Offer& offer, const PartsFolder& folder, const std::vector<std::string>& parts) {
    const std::string normal = PartHold::folderKey(folder.path());
    std::vector<std::string> paths;
    paths.reserve(parts.size());
    for (const std::string& part : parts) paths.push_back(normal + part);
    return PartHold(std::move(paths), [&](std::size_t index) { return offer.files.at(index).name; });
}

}  // namespace

// Members are built in the order the class declares them: offer_ must come before parts_, and
// both, with folder_, before hold_.
IncomingBatch::IncomingBatch(Channel& channel, Receiver& with, Offer offer, const CancelFlag& flag,
                             const Progress& progress)
    : channel_(channel),
      with_(with),
      offer_(std::move(offer)),
      flag_(flag),
      progress_(progress),
      folder_(with_.partsFolder()),
      parts_(partNames(offer_)),
      hold_(holdParts(offer_, folder_, parts_)),
      completed_(offer_.files.size(), false) {}

IncomingBatch::~IncomingBatch() {
    if (!store_) return;
    // Nothing may leave a destructor, so an error while collecting or recording is dropped. Failed
    // files are skipped, and progress is not reported.
    try {
        for (StoreBehind::Stored& one : store_->collect(StoreBehind::Wait::forAll))
            if (!one.failure && one.where) recorded(one.index, one.where->location, one.where->stamp);
    } catch (const std::exception&) {
    }
}

Received IncomingBatch::run() {
    existing_ = folder_.names();
    // Must come before the offsets are worked out: it changes both the saved files and existing_,
    // which heldBytes looks at.
    recordCommitted();
    for (size_t i = 0; i < offer_.files.size(); ++i) {
        offsets_.push_back(heldBytes(i));
        total_ += offer_.files[i].size;
        received_ += offsets_.back();
    }
    std::optional<std::int64_t> free = with_.freeSpace(folder_.path());
    // Only the bytes still to come need room. With files of 100 and 50 bytes and 40 of the first
    // held, total_ is 150, received_ is 40, and a reported 109 bytes free refuses the offer while
    // 110 accepts it.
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
            return with_.store(folder_.path() / parts_[index], offer_.files[index].name, bytes);
        });
        // Without running helpers store_ is dropped, and storeWhole then stores the files on this
        // thread.
        if (!store_->running()) store_.reset();
    }

    try {
        return receiveFiles();
    } catch (const std::exception&) {
        if (flag_.cancelled()) tellCancelled();
        throw;
    }
}

Received IncomingBatch::receiveFiles() {
    for (;;) {
        Message message = channel_.receive();
        switch (message.frame) {
        case Frame::data:
        case Frame::end:
            fileFrame(std::move(message));
            break;
        case Frame::done:
            // Helpers may still be storing files already marked completed. They are waited for and
            // recorded before the ack, so the sender is not told of success while a store can
            // still fail.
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

// A failed send is swallowed, so the error that ended the batch is the one that leaves run.
void IncomingBatch::tellCancelled() noexcept {
    try {
        channel_.send(Frame::reject);
    } catch (const std::exception&) {
    }
}

void IncomingBatch::recordCommitted() {
    std::vector<std::size_t> indexes;
    std::vector<std::filesystem::path> paths;
    for (std::size_t i = 0; i < parts_.size(); ++i) {
        if (!existing_.contains(parts_[i]) || !folder_.committed(parts_[i], offer_.files[i].size)) continue;
        // A committed part of an unrecorded file is looked up in one call with the others. If the
        // file is already recorded, the part is only a leftover and goes at once.
        if (!with_.saved(offer_, i)) {
            indexes.push_back(i);
            paths.push_back(folder_.path() / parts_[i]);
        } else {
            folder_.remove(parts_[i]);
            existing_.erase(parts_[i]);
        }
    }
    if (indexes.empty()) return;
    std::vector<std::optional<std::string>> found = with_.placedEarlier(paths);
    for (std::size_t k = 0; k < indexes.size(); ++k) {
        if (k >= found.size() || !found[k]) continue;
        const std::size_t index = indexes[k];
        with_.remember(offer_, index, Saved{offer_.files[index].name, *found[k]}, Stamp{});
        folder_.remove(parts_[index]);
        existing_.erase(parts_[index]);
    }
}

// A saved file counts as held in full, so its offset equals its size and fileFrame then takes only
// its end frame. A part of 120 bytes for a file of 100 counts as 0.
std::int64_t IncomingBatch::heldBytes(size_t index) const {
    const std::int64_t size = offer_.files[index].size;
    if (with_.saved(offer_, index)) return size;
    if (!existing_.contains(parts_[index])) return 0;
    std::int64_t existing = folder_.held(parts_[index]);
    // A part longer than the offer is not ours to trust: start over.
    return existing > size ? 0 : existing;
}

void IncomingBatch::fileFrame(Message message) {
    ByteView payload = message.payload();
    if (payload.size() < 4) throw ZintError("Повреждённые данные");
    // The first four bytes of the payload are the file's index in the offer, big-endian; the rest
    // is file data. The index comes from the sender, so it is checked before it is used on any
    // vector.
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
        // Some other frame came before the end of the held file. Its bytes go to a part first, and
        // then this frame is handled as usual.
        spillWhole();
    }
    if (message.frame == Frame::data && arrivesWhole(index, payload.size() - 4)) {
        whole_ = Whole{index, std::move(message)};
        return;
    }
    if (store_) store_->handOver();
    // An end frame with no data before it opens the part too, so an empty file gets one and finish
    // finds 0 of 0 bytes written.
    openPart(index);
    if (message.frame == Frame::data) write(std::move(message));
    else finish(index);
}

// The one frame must carry the entire file, with nothing of it held or open in a part. A file of
// 200 KiB in one frame qualifies; one of 300 KiB is over wholeUpTo and goes through a part.
bool IncomingBatch::arrivesWhole(std::size_t index, std::size_t count) const {
    const std::int64_t size = offer_.files[index].size;
    return offsets_[index] == 0 && static_cast<std::int64_t>(count) == size && size <= wholeUpTo &&
           !existing_.contains(parts_[index]) && !(open_ && open_->index == index);
}

void IncomingBatch::storeWhole() {
    stopIfCancelled();
    const std::size_t index = whole_->index;
    if (store_ && !spillAll_) {
        // Complete as far as the wire goes; stored by a helper, and
        // recorded as it comes back.
        store_->put(index, std::move(whole_->message));
        whole_.reset();
        // Set at the handover, not when the file is stored, so a repeated frame for this index is
        // refused meanwhile.
        completed_[index] = true;
        return settle(store_->collect(StoreBehind::Wait::no));
    }
    const Offer::File& file = offer_.files[index];
    ByteView bytes = whole_->message.payload().subspan(4);
    std::optional<Landed> where = with_.store(folder_.path() / parts_[index], file.name, bytes);
    // Nothing was placed, and whole_ still holds the bytes: they go through a part, which is
    // finished here because the end frame has already come.
    if (!where) {
        spillWhole();
        return finish(index);
    }
    received_ += static_cast<std::int64_t>(bytes.size());
    whole_.reset();
    if (progress_) progress_(received_, total_, file.name);
    recorded(index, where->location, where->stamp);
    completed_[index] = true;
}

// Keeps the first failure and rethrows it only after the outstanding helpers have been collected,
// since files they complete can still be recorded.
void IncomingBatch::settle(std::vector<StoreBehind::Stored> stored) {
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

// An empty where means the file was not placed. Its message came back with the result, so the
// bytes go through a part without being sent again.
void IncomingBatch::placed(StoreBehind::Stored& one) {
    if (one.where) return recordStored(one.index, *one.where);
    // This receiver keeps every file in a part first: so does the rest.
    spillAll_ = true;
    openPart(one.index);
    write(std::move(*one.message));
    finish(one.index);
}

void IncomingBatch::recordStored(std::size_t index, const Landed& where) {
    const Offer::File& file = offer_.files[index];
    received_ += file.size;
    if (progress_) progress_(received_, total_, file.name);
    recorded(index, where.location, where.stamp);
}

void IncomingBatch::recorded(std::size_t index, const std::string& location, const Stamp& stamp) {
    Saved saved{offer_.files[index].name, location};
    with_.remember(offer_, index, saved, stamp);
    folder_.remove(parts_[index]);
    saved_.push_back(std::move(saved));
}

void IncomingBatch::spillWhole() {
    // whole_ is emptied before the part is opened, so an error on the way does not leave the file
    // held as well.
    Whole whole = std::move(*whole_);
    whole_.reset();
    openPart(whole.index);
    write(std::move(whole.message));
}

void IncomingBatch::openPart(std::size_t index) {
    if (open_ && open_->index == index) return;
    closePart();
    PartsFolder::Part part = folder_.open(parts_[index]);
    // Bytes promised in the accept must still be there: cutting a part
    // that lost them "up" to its offset would fill the file with zeros.
    if (part.size < offsets_[index]) throw ZintError("Часть файла «" + offer_.files[index].name + "» пропала");
    // The sender continues from the accepted offset, so a part of 1200 bytes with an offset of
    // 1000 is cut to 1000 and written goes on from there.
    if (part.size > offsets_[index]) part.file.truncate(offsets_[index]);
    open_.emplace(OpenPart{index, std::move(part.file), part.id, offsets_[index]});
}

void IncomingBatch::closePart() {
    if (!open_) return;
    // The helper writes into open_->file and reportWritten reads open_->index, so the write has to
    // end before open_ is reset.
    awaitWrite();
    PosixFile file = std::move(open_->file);
    open_.reset();
    file.close();
}

// Needs an open part. There is a single inFlight_ slot, so the previous chunk must be on disk
// before this one takes its place. For a file of 1000 bytes in chunks of 400, 400 and 200, the
// first two go to writer_ at offsets 0 and 400, and the last is written here at 800.
void IncomingBatch::write(Message message) {
    awaitWrite();
    stopIfCancelled();
    OpenPart& part = *open_;
    const Offer::File& file = offer_.files[part.index];
    const auto count = static_cast<std::int64_t>(message.payload().size() - 4);
    if (part.written + count > file.size) throw ZintError("Файл больше заявленного");
    const std::int64_t offset = part.written;
    part.written += count;
    // Kept in a member because the helper reads the payload after this call has returned.
    inFlight_ = std::move(message);
    if (part.written < file.size) {
        writer_.run([this, offset] { open_->file.writeAt(offset, inFlight_->payload().subspan(4)); });
    } else {
        // The file's last bytes go straight to disk: its end follows at once.
        part.file.writeAt(offset, inFlight_->payload().subspan(4));
        reportWritten();
    }
}

void IncomingBatch::awaitWrite() {
    if (!writer_.pending()) return;
    writer_.await();
    reportWritten();
}

// Counts a chunk only once it is written, so progress does not run ahead of the disk. The size is
// taken before inFlight_ is cleared.
void IncomingBatch::reportWritten() {
    received_ += static_cast<std::int64_t>(inFlight_->payload().size() - 4);
    inFlight_.reset();
    if (progress_) progress_(received_, total_, offer_.files[open_->index].name);
}

void IncomingBatch::stopIfCancelled() const {
    if (flag_.cancelled()) throw ZintError("Отменено");
}

void IncomingBatch::finish(std::size_t index) {
    awaitWrite();
    stopIfCancelled();
    const Offer::File& file = offer_.files[index];
    if (open_->written != file.size) throw ZintError("Файл получен не полностью");
    // Copied out first, because closePart drops open_. The id is then compared with the file now
    // under the part's name.
    PartsFolder::FileId id = open_->id;
    closePart();
    // Only the bytes this connection wrote are committed, never a file
    // put under the part's name meanwhile.
    if (!folder_.holds(parts_[index], id)) throw ZintError("Часть файла «" + file.name + "» пропала");
    // commit comes before completed_ is set, so a file whose commit throws is not counted as
    // received.
    recorded(index, with_.commit(folder_.path() / parts_[index], file.name), Stamp{});
    completed_[index] = true;
}

}  // namespace Transfer
