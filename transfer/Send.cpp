#include <algorithm>
#include <thread>

#include "platform/Uuid.h"
#include "transfer/Helper.h"
#include "transfer/PosixFile.h"
#include "transfer/ReadAhead.h"
#include "transfer/StreamGuard.h"
#include "transfer/Transfer.h"
#include "transfer/WriteBehind.h"
#include "wire/Channel.h"
#include "wire/Json.h"

namespace Transfer {
namespace {

// Progress this far past the last reset point gives the attempts a fresh budget.
constexpr std::int64_t resetDistance = 4 * maxChunk;

std::size_t decimalDigits(std::int64_t value) {
    std::size_t digits = value < 0 ? 2 : 1;
    const auto magnitude = static_cast<std::uint64_t>(value);
    for (std::uint64_t rest = value < 0 ? 0 - magnitude : magnitude; rest >= 10; rest /= 10) ++digits;
    return digits;
}

// The length of a file's entry in the offer, {"mtime":…,"name":"…","size":…},
// counted without building it: thousands of files are measured to cut a
// selection into offers. Escapes as the JSON writer makes them; names are
// valid UTF-8, which it writes as it stands.
std::size_t offerEntryBytes(const OutFile& file) {
    std::size_t bytes = std::string_view(R"({"mtime":,"name":"","size":})").size();
    bytes += decimalDigits(file.mtime) + decimalDigits(file.size);
    for (unsigned char c : file.name) {
        const bool shortEscape = c == '"' || c == '\\' || c == '\b' || c == '\f' || c == '\n' || c == '\r' || c == '\t';
        bytes += shortEscape ? 2 : c < 0x20 ? 6 : 1;
    }
    return bytes;
}

// The receiver's resume offsets: every entry must be a number, else none count.
std::vector<std::int64_t> offsetsOf(const Json& accept) {
    const Json* offsets = valueAt(accept, "offsets");
    if (!offsets || !offsets->is_array()) return {};
    std::vector<std::int64_t> out;
    for (const Json& entry : *offsets) {
        std::optional<std::int64_t> value = integerAt(Json{{"n", entry}}, "n");
        if (!value) return {};
        out.push_back(*value);
    }
    return out;
}

// One data frame's payload (the file's index, then a chunk of it), read into
// a buffer with room around it so that the frame is sealed where it lies.
struct Chunk {
    Bytes buffer;
    size_t start = 0;    // where the frame begins in the buffer
    size_t payload = 0;  // index and data
    ByteView payloadView() const { return ByteView(buffer).subspan(start + Channel::frameHead, payload); }
};

// One file's data payloads, read chunk by chunk; buffers come back from the
// link to be filled again, so a steady stream allocates and clears nothing.
// No byte past the offered size is ever read. A file on disk is read where
// its chunk is sealed: the kernel reads ahead of a sequential reader by
// itself, and the chunk is still in this core's cache when the cipher passes
// over it (handing every chunk to a helper thread cost the sender 0.15 CPU
// seconds per GiB more, and no time). A folder packed on the fly is made on
// a helper thread while the caller seals and sends the chunk before.
class ChunkSource {
public:
    // File data starts on this boundary in its buffer: the kernel copies a
    // page into memory much faster when the two are aligned alike.
    static constexpr size_t dataAlignment = 64;

    // `whole`: the file's bytes when they were read ahead.
    ChunkSource(const OutFile& file, uint32_t index, std::int64_t start, std::int64_t chunk, std::optional<Bytes> whole)
        : source_(file.source),
          whole_(std::move(whole)),
          name_(file.name),
          index_(index),
          position_(start),
          end_(file.size),
          chunk_(chunk) {
        if (!source_ && !whole_) file_.emplace(PosixFile::openForReading(file.path.c_str(), file.name));
    }

    // A source keeps nothing for reads that may never come. The read under
    // way ends first (it may start reading ahead); nobody wants its result.
    ~ChunkSource() {
        try {
            helper_.await();
        } catch (const std::exception&) {
        }
        if (source_) source_->pause();
    }
    ChunkSource(const ChunkSource&) = delete;
    ChunkSource& operator=(const ChunkSource&) = delete;

    bool more() const { return position_ < end_; }

    // The next payload, read into `spare` when it is given; throws when the
    // file has shrunk.
    Chunk next(Bytes spare) {
        Chunk chunk;
        if (helper_.pending()) {
            helper_.await();
            chunk = std::move(ahead_);
        } else {
            chunk = read(position_, nextCount(position_), std::move(spare));
            spare = Bytes();
        }
        position_ += static_cast<std::int64_t>(chunk.payload - 4);
        if (source_ && more()) {
            helper_.run([this, from = position_, count = nextCount(position_), buffer = std::move(spare)]() mutable {
                ahead_ = read(from, count, std::move(buffer));
            });
        }
        return chunk;
    }

private:
    std::int64_t nextCount(std::int64_t from) const { return std::min(end_ - from, chunk_); }

    Chunk read(std::int64_t offset, std::int64_t count, Bytes buffer) const {
        const size_t lead = Channel::frameHead + 4;  // length, type and index before the data
        const size_t need = dataAlignment + lead + static_cast<size_t>(count) + Channel::frameTail;
        if (buffer.size() < need) buffer.resize(need);
        const auto base = reinterpret_cast<std::uintptr_t>(buffer.data());
        const size_t dataAt = ((base + lead + dataAlignment - 1) & ~std::uintptr_t{dataAlignment - 1}) - base;
        Chunk chunk{std::move(buffer), dataAt - lead, 0};
        writeBE(chunk.buffer.data() + chunk.start + Channel::frameHead, index_);
        std::span<uint8_t> into(chunk.buffer.data() + dataAt, static_cast<size_t>(count));
        size_t got = whole_    ? copyWhole(offset, into)
                     : source_ ? source_->readAt(offset, into)
                               : file_->readAt(offset, into);
        if (got == 0) throw ZintError("Файл «" + name_ + "» изменился во время отправки");
        chunk.payload = 4 + got;
        return chunk;
    }

    size_t copyWhole(std::int64_t offset, std::span<uint8_t> into) const {
        const auto count =
            std::min(into.size(), static_cast<size_t>(static_cast<std::int64_t>(whole_->size()) - offset));
        std::copy_n(whole_->data() + offset, count, into.data());
        return count;
    }

    std::shared_ptr<ByteSource> source_;
    std::optional<Bytes> whole_;
    std::optional<PosixFile> file_;  // when there is neither
    std::string name_;
    uint32_t index_;
    std::int64_t position_;
    std::int64_t end_;
    std::int64_t chunk_;
    Chunk ahead_;
    Helper helper_;  // last: a pending read ends before the file closes
};

class Sending {
public:
    explicit Sending(const SendRequest& request)
        : request_(request),
          files_(request.files),
          flag_(*request.flag),
          batch_(request.batch.empty() ? randomUuid() : request.batch) {
        for (const OutFile& file : files_) total_ += file.size;
    }

    void run() {
        for (;;) {
            StreamPtr stream;
            std::exception_ptr failure;
            try {
                attempt(stream);
                return;
            } catch (const Rejected&) {
                if (stream) stream->close();
                throw;
            } catch (...) {
                failure = std::current_exception();
            }
            if (stream) stream->close();
            if (flag_.cancelled()) throw ZintError("Отменено");
            if (++tries_ > request_.retries) std::rethrow_exception(failure);
            if (request_.status) request_.status(true, "", 0);
            pause();
        }
    }

private:
    void attempt(StreamPtr& stream) {
        if (flag_.cancelled()) throw ZintError("Отменено");
        stream = request_.connect();
        FlagUse inUse(flag_, stream);
        auto link = std::make_shared<WriteBehind>(stream);
        Channel channel(link, Channel::Role::sender);
        if (request_.status) request_.status(true, channel.code(), 0);
        channel.send(Frame::offer, offer(channel));

        Message reply = channel.receive();
        if (reply.frame == Frame::reject) {
            if (accepted_) throw CancelledByReceiver();
            throw Rejected();
        }
        if (reply.frame != Frame::accept) throw ZintError("Неожиданный ответ");
        Json accept = object(reply.payload());
        Peer peer = channel.verify(valueAt(accept, "from"));
        if (request_.expect && *request_.expect != peer.id) throw ZintError("Это уже другое устройство");
        accepted_ = true;
        if (request_.accepted) request_.accepted(peer);

        std::vector<std::int64_t> offsets = offsetsOf(accept);
        std::vector<std::int64_t> starts(files_.size(), 0);
        std::int64_t held = 0;
        for (size_t i = 0; i < files_.size() && i < offsets.size(); ++i) {
            starts[i] = std::clamp<std::int64_t>(offsets[i], 0, std::max<std::int64_t>(files_[i].size, 0));
            held += starts[i];
        }
        if (request_.status) request_.status(false, channel.code(), held);
        try {
            sendFiles(channel, *link, starts);
        } catch (const Rejected&) {
            throw;
        } catch (const std::exception&) {
            if (refusedMidway(channel, *stream)) throw CancelledByReceiver();
            throw;
        }
        stream->close();
    }

    void sendFiles(Channel& channel, WriteBehind& link, const std::vector<std::int64_t>& starts) {
        std::optional<ReadAhead> ahead;
        auto small = [&](size_t i) {
            const OutFile& file = files_[i];
            return !file.source && starts[i] == 0 && file.size > 0 && file.size <= ReadAhead::smallFile;
        };
        size_t smallFiles = 0;
        for (size_t i = 0; i < files_.size(); ++i) smallFiles += small(i) ? 1 : 0;
        if (smallFiles >= ReadAhead::worthFrom)
            ahead.emplace(0, files_.size(), small, [this](size_t i) { return readWhole(files_[i]); });
        std::int64_t done = 0;
        for (size_t i = 0; i < files_.size(); ++i) {
            done += starts[i];
            sendFile(channel, link, static_cast<uint32_t>(i), starts[i], done, ahead ? ahead->take(i) : std::nullopt);
        }
        channel.send(Frame::done);
        const Frame reply = channel.receive().frame;
        if (reply == Frame::reject) throw CancelledByReceiver();
        if (reply != Frame::ack) throw ZintError("Получатель не подтвердил");
    }

    // Whether the receiver refused the batch before its link went: a
    // receiver whose user cancels says so with a `reject` and closes. Only a
    // link that has gone is read, so nothing here waits; the first reads may
    // still meet the failed write's error before the frame.
    static bool refusedMidway(Channel& channel, const ByteStream& stream) {
        if (!stream.hungUp()) return false;
        for (int read = 0; read < 3; ++read) {
            try {
                return channel.receive().frame == Frame::reject;
            } catch (const std::exception&) {
            }
        }
        return false;
    }

    // The offer, byte for byte as the JSON writer gives it (keys in order,
    // compact), with its file list written entry by entry into a buffer of
    // the size it will have: a tree of thousands of entries cost more than
    // all the rest of the offer, and so did growing the text step by step.
    // Like json(), an unwritable value (broken UTF-8) gives nothing.
    Bytes offer(const Channel& channel) const {
        try {
            const std::string from = channel.from(request_.me).dump();
            std::size_t list = 0;
            for (const OutFile& file : files_) list += offerEntryBytes(file) + 1;
            Bytes out;
            out.reserve(list + from.size() + 128);
            auto put = [&out](std::string_view text) { out.insert(out.end(), text.begin(), text.end()); };
            put(R"({"batch":)");
            put(Json(batch_).dump());
            put(R"(,"files":[)");
            for (const OutFile& file : files_) {
                if (&file != files_.data()) put(",");
                put(R"({"mtime":)");
                put(std::to_string(file.mtime));
                put(R"(,"name":)");
                putName(put, file.name);
                put(R"(,"size":)");
                put(std::to_string(file.size));
                put("}");
            }
            put(R"(],"from":)");
            put(from);
            put(request_.text ? R"(,"text":true})" : R"(,"text":false})");
            return out;
        } catch (const Json::exception&) {
            return {};
        }
    }

    // A name as the JSON writer writes it. Most names are printable ASCII
    // that it writes as they stand; the rest go through the writer itself.
    template <typename Put>
    static void putName(Put& put, const std::string& name) {
        const bool plain = std::all_of(name.begin(), name.end(),
                                       [](unsigned char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
        if (!plain) return put(Json(name).dump());
        put("\"");
        put(name);
        put("\"");
    }

    // A small file whole, as the offer has it: never more than its offered
    // size, and a file that shrank since is no longer the file offered.
    static Bytes readWhole(const OutFile& file) {
        PosixFile opened = PosixFile::openForReading(file.path.c_str(), file.name);
        Bytes bytes(static_cast<size_t>(file.size));
        if (opened.readAt(0, bytes) != bytes.size())
            throw ZintError("Файл «" + file.name + "» изменился во время отправки");
        return bytes;
    }

    void sendFile(Channel& channel, WriteBehind& link, uint32_t index, std::int64_t start, std::int64_t& done,
                  std::optional<Bytes> whole) {
        const OutFile& file = files_[index];
        {
            ChunkSource source(file, index, start, channel.stream().chunk(), std::move(whole));
            while (source.more()) {
                if (flag_.cancelled()) farewell(channel, link);
                Chunk chunk = source.next(std::move(spare_));
                const auto count = static_cast<std::int64_t>(chunk.payload - 4);
                if (chunk.payload >= Channel::queueLimit) {
                    spare_ = channel.sendBuilt(Frame::data, std::move(chunk.buffer), chunk.start, chunk.payload);
                } else {
                    // A small file's frames wait to leave with the next ones.
                    channel.queue(Frame::data, chunk.payloadView());
                    spare_ = std::move(chunk.buffer);
                }
                done += count;
                if (done > mark_ + resetDistance) {
                    mark_ = done;
                    tries_ = 0;
                }
                if (request_.progress) request_.progress(done, total_, file.name);
            }
        }
        Bytes end;
        appendBE(end, index);
        channel.queue(Frame::end, end);
    }

    // The user stopped the batch: a `reject` has no place after the accept,
    // so the receiver ends the batch as cancelled by the sender instead of
    // waiting for a resumption. A link that already failed is past telling.
    [[noreturn]] static void farewell(Channel& channel, WriteBehind& link) {
        try {
            channel.send(Frame::reject);
            link.settle();
        } catch (const std::exception&) {
        }
        throw ZintError("Отменено");
    }

    // Ten steps per second of pause, up to four seconds; a set flag skips the rest.
    void pause() const {
        for (int i = 0; i < 10 * std::min(tries_, 4); ++i)
            if (!flag_.cancelled()) std::this_thread::sleep_for(request_.pauseStep);
    }

    const SendRequest& request_;
    std::span<const OutFile> files_;
    CancelFlag& flag_;
    const std::string batch_;
    std::int64_t total_ = 0;
    int tries_ = 0;
    std::int64_t mark_ = 0;
    bool accepted_ = false;  // the receiver accepted the batch on some attempt
    Bytes spare_;            // a frame buffer handed back by the link, to fill again
};

}  // namespace

void send(const SendRequest& request) { Sending(request).run(); }

std::vector<std::span<const OutFile>> batches(const std::vector<OutFile>& files) {
    std::vector<std::span<const OutFile>> out;
    std::size_t first = 0;
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const std::size_t entry = offerEntryBytes(files[i]) + 1;
        if (i > first && (i - first >= maxFiles || bytes + entry > maxOfferListBytes)) {
            out.emplace_back(files.data() + first, i - first);
            first = i;
            bytes = 0;
        }
        bytes += entry;
    }
    if (first < files.size() || files.empty()) out.emplace_back(files.data() + first, files.size() - first);
    return out;
}

Peer identify(const StreamPtr& stream, const Identity& me) {
    StreamGuard closer(*stream);
    Channel channel(stream, Channel::Role::sender);
    channel.send(Frame::who, json(Json{{"from", channel.from(me)}}));
    Message reply = channel.receive();
    if (reply.frame != Frame::me) throw ZintError("Неожиданный ответ");
    Json answer = object(reply.payload());
    return channel.verify(valueAt(answer, "from"));
}

}  // namespace Transfer
