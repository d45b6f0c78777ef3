#include <gtest/gtest.h>

#include <atomic>

#include "Support.h"
#include "support/FdStream.h"

namespace {

using namespace std::chrono_literals;

// Breaks the link once `budget` bytes have crossed it (written and read, as
// the sender sees them), mid-buffer if need be.
class BreakingStream : public ByteStream {
public:
    BreakingStream(StreamPtr inner, size_t budget) : inner_(std::move(inner)), budget_(budget) {}
    Bytes read(size_t count) override {
        if (used_ + count > budget_) breakNow();
        used_ += count;
        return inner_->read(count);
    }
    void write(ByteView bytes) override {
        if (used_ + bytes.size() > budget_) {
            inner_->write(bytes.first(budget_ - used_));
            breakNow();
        }
        used_ += bytes.size();
        inner_->write(bytes);
    }
    void close() override { inner_->close(); }
    std::int64_t chunk() const override { return inner_->chunk(); }

private:
    [[noreturn]] void breakNow() {
        used_ = budget_;
        inner_->close();
        throw ZintError("Связь прервалась");
    }
    StreamPtr inner_;
    size_t budget_;
    size_t used_ = 0;
};

// Records where each write and read call starts, as the sender sees the link.
class RecordingStream : public ByteStream {
public:
    explicit RecordingStream(StreamPtr inner) : inner_(std::move(inner)) {}
    Bytes read(size_t count) override {
        marks.push_back(used);
        used += count;
        return inner_->read(count);
    }
    // Marks every frame a write carries: small files' frames leave together.
    void write(ByteView bytes) override {
        marks.push_back(used);
        if (writes_++ > 0) {
            for (size_t at = 0; at + 4 <= bytes.size(); at += 4 + uint32BE(bytes, at)) marks.push_back(used + at);
        }
        used += bytes.size();
        inner_->write(bytes);
    }
    void close() override { inner_->close(); }
    std::int64_t chunk() const override { return inner_->chunk(); }
    std::vector<size_t> marks;
    size_t used = 0;

private:
    StreamPtr inner_;
    int writes_ = 0;  // the first is the handshake's hello, not a frame
};

enum class Link { memory, tcp };

std::pair<StreamPtr, StreamPtr> connectedPair(Link link, std::int64_t chunk) {
    if (link == Link::memory) {
        auto [a, b] = memoryStreamPair(chunk);
        return {a, b};
    }
    auto [client, server] = loopbackTcpPair();
    return {std::make_shared<FdStream>(client), std::make_shared<FdStream>(server)};
}

// A batch with an empty file, duplicate names and sizes around the chunk.
struct Batch {
    Sandbox dir;
    std::vector<OutFile> files;
    std::vector<std::string> digests;
    // `smallOnes` more small files make a batch that the receiver stores on
    // helper threads.
    explicit Batch(std::int64_t chunk, size_t smallOnes = 0) {
        std::vector<std::pair<std::string, size_t>> shape = {
            {"пустой.txt", 0}, {"a.bin", size_t(chunk) * 3 + 17}, {"dup.txt", 1000}, {"dup.txt", 1000},
            {"one.bin", 1},    {"exact.bin", size_t(chunk) * 2},
        };
        for (size_t i = 0; i < smallOnes; ++i)
            shape.insert(shape.end() - 1, {"small" + std::to_string(i) + ".txt", 100 + i * 13});
        for (size_t i = 0; i < shape.size(); ++i) {
            fs::path path = dir.path / ("source" + std::to_string(i));
            // The duplicates carry the same name, size and mtime but other bytes.
            writeFile(path, pattern(shape[i].second, static_cast<uint32_t>(i)));
            files.push_back(OutFile{path, shape[i].first, std::int64_t(shape[i].second), 1700000000});
            digests.push_back(digest(path));
        }
    }
};

// Runs Transfer::send against a real Transfer::receive per connection; the
// first connection may be cut by `wrap`.
struct Delivery {
    Sandbox dir;
    TestReceiver receiver{dir.path};
    Link link = Link::memory;
    std::int64_t chunk = 4096;
    std::function<StreamPtr(int, StreamPtr)> wrap = [](int, StreamPtr stream) { return stream; };
    std::vector<std::future<void>> receivers;
    std::atomic<int> connects{0};
    int waits = 0;

    void send(const Batch& batch, int retries = 6) {
        Transfer::send({
            .files = batch.files,
            .me = makeIdentity(),
            .expect = receiver.identity().id(),
            .connect =
                [&] {
                    // The receiver of a broken link gives up before the sender is
                    // back, as it does when the link is really gone.
                    for (auto& r : receivers) r.wait();
                    auto [mine, theirs] = connectedPair(link, chunk);
                    receivers.push_back(std::async(std::launch::async, [&, theirs = theirs] {
                        errorOf([&] { Transfer::receive(theirs, receiver, std::make_shared<CancelFlag>(), nullptr); });
                    }));
                    return wrap(connects++, mine);
                },
            .status = [&](bool waiting, const std::string& code, std::int64_t) { waits += waiting && code.empty(); },
            .retries = retries,
            .pauseStep = 0ms,
        });
    }

    ~Delivery() {
        for (auto& r : receivers) r.wait();
    }

    void expectArrived(const Batch& batch, const std::string& context) {
        for (auto& r : receivers) r.wait();
        for (size_t i = 0; i < batch.files.size(); ++i) {
            auto saved = receiver.savedAt(i);
            ASSERT_TRUE(saved) << context << " file " << i;
            EXPECT_EQ(digest(saved->location), batch.digests[i]) << context << " file " << i;
        }
        size_t stored = std::distance(fs::directory_iterator(receiver.saveFolder), fs::directory_iterator());
        EXPECT_EQ(stored, batch.files.size()) << context;  // nothing committed twice
        EXPECT_EQ(receiver.commits, int(batch.files.size())) << context;
    }
};

TEST(Resume, WholeBatchArrivesByteIdenticalOverMemoryAndLoopback) {
    for (Link link : {Link::memory, Link::tcp}) {
        Batch batch(4096);
        Delivery run;
        run.link = link;
        run.send(batch);
        run.expectArrived(batch, link == Link::tcp ? "tcp" : "memory");
        EXPECT_EQ(run.connects, 1);
        EXPECT_EQ(run.receiver.saveFolder / "dup.txt", fs::path(run.receiver.savedAt(2)->location));
    }
}

// Every place the link can break: in the handshake, inside frame headers,
// exactly at frame boundaries and inside frame bodies.
std::vector<size_t> breakPoints(const Batch& batch) {
    Delivery run;
    std::shared_ptr<RecordingStream> recorder;
    run.wrap = [&](int, StreamPtr stream) { return recorder = std::make_shared<RecordingStream>(stream); };
    run.send(batch);
    std::set<size_t> points;
    for (size_t n = 0; n < 80; ++n) points.insert(n);
    for (size_t mark : recorder->marks)
        for (size_t delta : {size_t{0}, size_t{1}, size_t{3}, size_t{5}, size_t{700}}) points.insert(mark + delta);
    points.insert(recorder->used - 1);
    return {points.begin(), points.lower_bound(recorder->used)};
}

// Both ways a file lands: through a part file, or (small files arriving
// whole) straight to its place.
TEST(Resume, ALinkBrokenAnywhereResumesToIdenticalFiles) {
    Batch batch(4096);
    std::vector<size_t> points = breakPoints(batch);
    ASSERT_GT(points.size(), 150u);
    for (bool whole : {false, true}) {
        for (size_t budget : points) {
            Delivery run;
            run.receiver.storesWhole = whole;
            run.wrap = [budget](int attempt, StreamPtr stream) {
                return attempt == 0 ? std::make_shared<BreakingStream>(stream, budget) : stream;
            };
            EXPECT_EQ(errorOf([&] { run.send(batch, 1); }), "") << "break at " << budget << (whole ? " (whole)" : "");
            run.expectArrived(batch, "break at " + std::to_string(budget));
            EXPECT_EQ(run.connects, 2) << budget << " of " << points.back();
            EXPECT_EQ(run.waits, 1) << budget;
            if (::testing::Test::HasFailure()) break;
        }
    }
}

// Many small files are stored by helper threads: a link broken among them
// still resumes to identical files, none written twice, whether the
// receiver stores them whole or through part files.
TEST(Resume, ALinkBrokenAmongManySmallFilesResumesToIdenticalFiles) {
    Batch batch(4096, 40);
    std::vector<size_t> points = breakPoints(batch);
    for (bool whole : {false, true}) {
        for (size_t i = points.size() / 4; i < points.size(); i += points.size() / 24) {
            Delivery run;
            run.receiver.storesWhole = whole;
            run.wrap = [budget = points[i]](int attempt, StreamPtr stream) {
                return attempt == 0 ? std::make_shared<BreakingStream>(stream, budget) : stream;
            };
            EXPECT_EQ(errorOf([&] { run.send(batch, 1); }), "") << "break at " << points[i];
            run.expectArrived(batch, "break at " + std::to_string(points[i]) + (whole ? " (whole)" : ""));
            if (::testing::Test::HasFailure()) return;
        }
    }
}

TEST(Resume, ALinkBrokenOverLoopbackResumes) {
    Batch batch(maxChunk);
    for (size_t budget : {size_t{40}, size_t{3000}, size_t{maxChunk + 5000}, size_t{5 * maxChunk}}) {
        Delivery run;
        run.link = Link::tcp;
        run.chunk = maxChunk;
        run.wrap = [budget](int attempt, StreamPtr stream) {
            return attempt == 0 ? std::make_shared<BreakingStream>(stream, budget) : stream;
        };
        run.send(batch, 1);
        run.expectArrived(batch, "tcp break at " + std::to_string(budget));
    }
}

TEST(Resume, FailuresWithoutProgressSpendTheBudget) {
    Batch batch(4096);
    Delivery run;
    run.wrap = [](int, StreamPtr stream) { return std::make_shared<BreakingStream>(stream, 200); };
    EXPECT_EQ(errorOf([&] { run.send(batch, 3); }), "Связь прервалась");
    EXPECT_EQ(run.connects, 4);
}

TEST(Resume, RealProgressRenewsTheBudget) {
    // Every connection breaks after 6 MiB, so each attempt moves the batch
    // more than 4 MiB: the count of failures keeps starting again from 0.
    Sandbox dir;
    fs::path path = dir.path / "big";
    writeFile(path, pattern(24 << 20, 3));
    Batch batch(4096);
    batch.files = {OutFile{path, "big.bin", 24 << 20, 0}};
    batch.digests = {digest(path)};
    Delivery run;
    run.chunk = maxChunk;
    run.wrap = [](int, StreamPtr stream) { return std::make_shared<BreakingStream>(stream, 6 << 20); };
    run.send(batch, 1);
    run.expectArrived(batch, "big");
    EXPECT_GT(run.connects, 2);
}

TEST(Resume, DeclineIsNotRetried) {
    Batch batch(4096);
    Delivery run;
    run.receiver.answer = false;
    std::string error;
    try {
        run.send(batch);
    } catch (const Rejected& rejected) {
        error = rejected.what();
    }
    EXPECT_EQ(error, "Получатель отклонил");
    EXPECT_EQ(run.connects, 1);
    EXPECT_EQ(run.receiver.commits, 0);
}

TEST(Resume, AnEmptyBatchIsRefusedAndRetriedUntilTheBudgetIsSpent) {
    Batch batch(4096);
    batch.files.clear();
    Delivery run;
    EXPECT_FALSE(errorOf([&] { run.send(batch, 2); }).empty());
    EXPECT_EQ(run.connects, 3);
}

TEST(Resume, AFileThatShrankFailsWithItsName) {
    Batch batch(4096);
    fs::resize_file(batch.files[1].path, 100);
    Delivery run;
    EXPECT_EQ(errorOf([&] { run.send(batch, 0); }), "Файл «a.bin» изменился во время отправки");
}

TEST(Resume, HostileNamesLandInsideTheSaveFolder) {
    Sandbox dir;
    std::vector<OutFile> files;
    const std::vector<std::string> names = {"../../etc/passwd", "C:\\dir\\a.txt", "...",
                                            std::string(300, 'n') + ".txt"};
    for (size_t i = 0; i < names.size(); ++i) {
        fs::path path = dir.path / std::to_string(i);
        writeFile(path, pattern(10, uint32_t(i)));
        files.push_back(OutFile{path, names[i], 10, 0});
    }
    Batch batch(4096);
    batch.files = files;
    batch.digests.clear();
    for (auto& file : files) batch.digests.push_back(digest(file.path));
    Delivery run;
    run.send(batch);
    run.expectArrived(batch, "hostile");
    for (size_t i = 0; i < names.size(); ++i)
        EXPECT_EQ(fs::path(run.receiver.savedAt(i)->location).parent_path(), run.receiver.saveFolder);
    EXPECT_EQ(run.receiver.savedAt(0)->name, "passwd");
    EXPECT_EQ(run.receiver.savedAt(2)->name, "файл");
}

}  // namespace
