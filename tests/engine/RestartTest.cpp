// What a restart finds: the receiving side's records of batches and placed
// files as the last run left them, the sends it did not live to finish, and
// no part files of transfers nobody came back for.
#include <fcntl.h>
#include <sys/stat.h>

#include <condition_variable>
#include <fstream>
#include <future>
#include <mutex>

#include "Fixture.h"
#include "ScriptedPeer.h"
#include "engine/BatchJournal.h"
#include "engine/SendJournal.h"

namespace {

using namespace std::chrono_literals;
using State = BatchRecords::State;

// One run keeps its records, the next finds them: what a killed receiver
// started again sees, as the journal writes each change as it happens.
struct Records {
    BatchRecords records;
    BatchJournal journal;
    explicit Records(const std::filesystem::path& file,
                     std::chrono::system_clock::time_point now = std::chrono::system_clock::now())
        : journal(file) {
        journal.load(records, now);
    }
};

void makeFile(const std::filesystem::path& path, std::size_t size, std::chrono::hours age) {
    std::ofstream(path, std::ios::binary) << std::string(size, 'x');
    auto when =
        std::chrono::duration_cast<std::chrono::seconds>((std::chrono::system_clock::now() - age).time_since_epoch());
    struct timespec times[2] = {{when.count(), 0}, {when.count(), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

// A batch offered to an Engine, sent as a peer app does: each file from
// where the accept says, in frames of at most `frame` bytes, a file the
// receiver holds by its end frame alone.
struct Batch {
    Identity me{Crypto::PrivateKey::generate(), "Телефон", "android"};
    std::vector<std::string> files;  // the bytes of each; named f<index>.bin
    std::size_t frame = 128 << 10;
    std::shared_ptr<PeerConnection> peer;  // the connection under way

    static std::string name(std::size_t index) { return "f" + std::to_string(index) + ".bin"; }
    Json offers() const {
        Json list = Json::array();
        for (std::size_t i = 0; i < files.size(); ++i)
            list.push_back({{"name", name(i)}, {"size", files[i].size()}, {"mtime", 0}});
        return list;
    }
    // The offsets the receiver answered, and whether it acknowledged the
    // batch; a broken link ends it early.
    std::future<std::pair<Json, bool>> send(std::uint16_t port) {
        peer = std::make_shared<PeerConnection>(port);
        return std::async(std::launch::async, [this, peer = peer]() -> std::pair<Json, bool> {
            Json offsets;
            try {
                peer->offer(me, "B", offers());
                std::optional<Json> accepted = peer->answer();
                if (!accepted) return {offsets, false};
                offsets = (*accepted)["offsets"];
                for (std::uint32_t i = 0; i < files.size(); ++i) {
                    const auto* bytes = reinterpret_cast<const std::uint8_t*>(files[i].data());
                    for (std::size_t at = offsets[i].get<std::size_t>(); at < files[i].size(); at += frame)
                        peer->data(i, ByteView(bytes + at, std::min(frame, files[i].size() - at)));
                    peer->end(i);
                }
                return {offsets, peer->done()};
            } catch (const std::exception&) {
                return {offsets, false};
            }
        });
    }
};

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code missing;
    for (const auto& entry : std::filesystem::directory_iterator(folder, missing))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Where a receiver is killed: every thread that places a file stops for good
// once the chosen placing is done and before it is recorded, as a kill
// would stop the process there.
struct Kill {
    std::mutex mutex;
    std::condition_variable released;
    int placings = 0;
    int at = 0;  // the placing the kill follows, from 1
    bool over = false;
    std::string killed;  // the name that placing took

    void placed(const std::string& location) {
        std::unique_lock lock(mutex);
        if (++placings < at) return;
        if (placings == at) killed = std::filesystem::path(location).filename().string();
        released.wait(lock, [&] { return over; });
        throw std::runtime_error("killed");
    }
    bool happened() {
        std::lock_guard lock(mutex);
        return !killed.empty();
    }
    void end() {
        std::lock_guard lock(mutex);
        over = true;
        released.notify_all();
    }
};

// A receiver killed after a file stands in its save folder and before it is
// recorded, then started again and resumed by the same sender: the accept
// counts the file as held, and every file stands once under its own name, as
// it was sent, with no part left behind.
TEST(Restart, AReceiverKilledBetweenPlacingAFileAndRecordingItKeepsItOnce) {
    struct Case {
        const char* what;
        std::vector<std::size_t> sizes;
        int killedAt;
    };
    const std::vector<Case> cases = {
        {"a file written through a part", {100, 300 << 10, 200}, 2},
        {"a small file stored whole", {100, 200, 300}, 2},
        {"a small file stored by the helpers", std::vector<std::size_t>(48, 4096), 20},
    };
    for (const Case& test : cases) {
        SCOPED_TRACE(test.what);
        Sandbox root;
        const auto received = root.path / "received";
        Batch batch;
        for (std::size_t i = 0; i < test.sizes.size(); ++i) {
            std::string bytes(test.sizes[i], '\0');
            for (std::size_t at = 0; at < bytes.size(); ++at) bytes[at] = static_cast<char>((at * 131 + i * 7) >> 3);
            batch.files.push_back(std::move(bytes));
        }

        auto kill = std::make_shared<Kill>();
        kill->at = test.killedAt;
        EngineOptions options = testOptions(root.path);
        options.placed = [kill](const std::string& location) { kill->placed(location); };
        auto first = std::make_unique<Engine>(options);
        first->set("folder", received.string());
        first->set("acceptAll", true);
        first->start();
        auto broken = batch.send(first->port());
        ASSERT_TRUE(runUntil([&] { return kill->happened(); }));
        batch.peer->stream->close();
        ASSERT_TRUE(runUntil([&] { return broken.wait_for(0s) == std::future_status::ready; }));

        // The killed run's connection still holds its part files in this
        // process, as a dead one would not: the next run reaches the same
        // folder spelled through a link.
        std::filesystem::create_directory_symlink(received, root.path / "same");
        Engine second(testOptions(root.path));
        second.set("folder", (root.path / "same").string());
        second.start();
        auto resumed = batch.send(second.port());
        ASSERT_TRUE(runUntil([&] { return resumed.wait_for(0s) == std::future_status::ready; }));
        auto [offsets, acknowledged] = resumed.get();
        EXPECT_TRUE(acknowledged);
        const std::size_t index = std::stoul(kill->killed.substr(1));
        ASSERT_LT(index, batch.files.size()) << kill->killed;
        EXPECT_EQ(offsets[index], batch.files[index].size()) << "the accept did not count " << kill->killed;

        std::vector<std::string> expected = {".zint-parts"};
        for (std::size_t i = 0; i < batch.files.size(); ++i) expected.push_back(Batch::name(i));
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(namesIn(received), expected);
        for (std::size_t i = 0; i < batch.files.size(); ++i) {
            std::ifstream in(received / Batch::name(i), std::ios::binary);
            EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), batch.files[i]) << i;
        }
        EXPECT_EQ(namesIn(received / ".zint-parts"), std::vector<std::string>{});

        kill->end();
        first.reset();
    }
}

TEST(Restart, PartsOfTransfersNobodyCameBackForAreGoneAfterAStart) {
    TestEngine engine;
    std::filesystem::path parts = engine->partsFolder();
    std::filesystem::create_directories(parts);
    const auto stale = parts / ".zint-0123456789abcdef01234567.part";
    const auto fresh = parts / ".zint-76543210fedcba9876543210.part";
    makeFile(stale, 1000, 4 * 24h);
    makeFile(fresh, 1000, 1h);
    engine->start();
    EXPECT_TRUE(runUntil([&] { return !std::filesystem::exists(stale); }));
    EXPECT_TRUE(std::filesystem::exists(fresh));
}

std::size_t linesOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    std::size_t lines = 0;
    for (std::string line; std::getline(in, line);) ++lines;
    return lines;
}

TEST(BatchJournal, ANewRunHoldsWhatTheLastOnePlacedWhileItStillStands) {
    Sandbox folder;
    const auto log = folder.path / "received.log";
    const auto photo = folder.path / "photo.jpg";
    std::ofstream(photo) << "JPEG";
    {
        Records first(log);
        first.records.mark("K", State::accepted);
        first.records.remember("K", 3, Placed::of({"photo.jpg", photo.string()}));
        first.records.mark("Done", State::accepted);
        first.records.mark("Done", State::complete);
        first.records.mark("Gone", State::cancelled);
    }
    Records second(log);
    EXPECT_TRUE(second.records.accepted("K"));
    EXPECT_TRUE(second.records.complete("Done"));
    EXPECT_TRUE(second.records.cancelled("Gone")) << "a cancel sticks across a restart";
    std::optional<Placed> placed = second.records.saved("K", 3);
    ASSERT_TRUE(placed);
    EXPECT_EQ(placed->saved, (Saved{"photo.jpg", photo.string()}));
    EXPECT_TRUE(placed->stillThere());
    EXPECT_FALSE(second.records.saved("K", 0));

    // Changed, moved or deleted, the file is no longer held.
    std::ofstream(photo, std::ios::app) << "more";
    EXPECT_FALSE(placed->stillThere());
    EXPECT_TRUE(Placed::of(placed->saved).stillThere());
    std::filesystem::rename(photo, folder.path / "elsewhere.jpg");
    EXPECT_FALSE(placed->stillThere());
    EXPECT_FALSE(Placed::of(placed->saved).stillThere());
}

// Names and paths as a sender or a folder may spell them come back as they
// were, from the lines appended as files came and from the rewritten file;
// bytes that are not UTF-8 come back replaced rather than losing the record.
TEST(BatchJournal, EveryNameComesBackAsItWasWritten) {
    Sandbox folder;
    const auto log = folder.path / "received.log";
    const std::vector<std::pair<std::string, std::string>> kept = {
        {"plain.txt", "/home/u/plain.txt"},
        {"say \"hi\".txt", "/home/u/back\\slash/say \"hi\".txt"},
        {"tab\tnew\nline\x01.txt", "/home/u/\x7f.txt"},
        {"Отчёт за май.pdf", "/home/u/Загрузки/Отчёт за май.pdf"},
    };
    {
        Records first(log);
        first.records.mark("K", State::accepted);
        for (std::size_t i = 0; i < kept.size(); ++i)
            first.records.remember("K", i, Placed{{kept[i].first, kept[i].second}, 5, 6});
        first.records.remember("K", 9, Placed{{"bad\xff.bin", "/x/bad\xff.bin"}, 1, 2});
    }
    for (int run = 0; run < 2; ++run) {  // the appended lines, then the file the first load rewrote
        Records next(log);
        for (std::size_t i = 0; i < kept.size(); ++i)
            EXPECT_EQ(next.records.saved("K", i), (Placed{{kept[i].first, kept[i].second}, 5, 6})) << kept[i].first;
        std::optional<Placed> bad = next.records.saved("K", 9);
        ASSERT_TRUE(bad);
        EXPECT_EQ(bad->saved.name, "bad\xEF\xBF\xBD.bin");
    }
}

TEST(BatchJournal, BatchesLetGoStayGoneACutLineIsPassedOverAndOldOnesExpire) {
    Sandbox folder;
    const auto log = folder.path / "received.log";
    {
        Records first(log);
        for (std::size_t i = 0; i <= BatchRecords::maxBatches; ++i)
            first.records.mark("B" + std::to_string(i), State::accepted);
        first.records.remember("B7", 0, Placed{{"a.bin", "/nowhere/a.bin"}, 1, 1});
    }
    // A line cut short by a power cut.
    std::ofstream(log, std::ios::app) << R"({"key": "cut", "state": "acc)";
    {
        Records second(log);
        EXPECT_FALSE(second.records.accepted("B0")) << "the oldest went, and stays gone";
        EXPECT_FALSE(second.records.accepted("cut"));
        EXPECT_TRUE(second.records.accepted("B1"));
        EXPECT_TRUE(second.records.saved("B7", 0));
        EXPECT_TRUE(second.records.accepted("B" + std::to_string(BatchRecords::maxBatches)));
        EXPECT_EQ(second.records.size(), BatchRecords::maxBatches);
    }
    Records later(log, std::chrono::system_clock::now() + BatchJournal::keptFor + 1h);
    EXPECT_EQ(later.records.size(), 0u);
    EXPECT_EQ(linesOf(log), 0u);
}

TEST(BatchJournal, TheFileStaysWithinTwiceWhatItHolds) {
    Sandbox folder;
    const auto log = folder.path / "received.log";
    Records run(log);
    for (int i = 0; i < 30000; ++i) {
        std::string key = "K" + std::to_string(i % 10);
        run.records.mark(key, State::accepted);
        run.records.remember(key, i % 3, Placed{{"a.bin", "/nowhere/a.bin"}, 1, 1});
    }
    EXPECT_LE(linesOf(log), 2 * BatchJournal::rewriteAfter);
    Records next(log);
    EXPECT_EQ(next.records.save(), run.records.save());
}

// The file is replaced only where that makes it smaller: each replacement is
// written whole and synced, which a start or a batch of thousands of files
// would otherwise pay for again and again.
ino_t inodeOf(const std::filesystem::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return info.st_ino;
}

TEST(BatchJournal, AStartThatChangesNothingLeavesTheFileAsItIs) {
    Sandbox folder;
    const auto log = folder.path / "support" / "received.log";
    {
        Records empty(log);  // nothing to keep, in a folder not made yet
        empty.records.mark("K", State::accepted);
    }
    { Records compacting(log); }  // the appended line folded into its batch
    const ino_t before = inodeOf(log);
    {
        Records again(log);
        EXPECT_EQ(inodeOf(log), before);
        again.records.remember("K", 0, Placed{{"a.bin", "/nowhere/a.bin"}, 1, 1});
    }
    Records next(log);
    EXPECT_TRUE(next.records.accepted("K"));
    EXPECT_EQ(next.records.saved("K", 0), (Placed{{"a.bin", "/nowhere/a.bin"}, 1, 1}));
}

TEST(BatchJournal, ABatchThatOnlyGrowsIsAppendedToNotRewritten) {
    Sandbox folder;
    const auto log = folder.path / "received.log";
    const std::size_t files = 3 * BatchJournal::rewriteAfter;
    {
        Records run(log);
        run.records.mark("K", State::accepted);
        const ino_t before = inodeOf(log);
        for (std::size_t i = 0; i < files; ++i)
            run.records.remember("K", i, Placed{{"a.bin", "/nowhere/a" + std::to_string(i) + ".bin"}, 1, 1});
        EXPECT_EQ(inodeOf(log), before);
        EXPECT_EQ(linesOf(log), files + 1);
    }
    Records next(log);
    EXPECT_EQ(next.records.saved("K", files - 1),
              (Placed{{"a.bin", "/nowhere/a" + std::to_string(files - 1) + ".bin"}, 1, 1}));
}

// A send under way belongs to its run: another instance on the same folder
// leaves it be; once its run has ended it shows as interrupted, newest first.
TEST(SendJournal, SendsOfARunThatEndedComeBackOnceAndRunningOnesStay) {
    Sandbox folder;
    auto running = std::make_unique<SendJournal>(folder.path);
    running->begin("A", Json{{"id", "A"}, {"date", 1000.0}});
    running->begin("B", Json{{"id", "B"}, {"date", 2000.0}});
    running->begin("C", Json{{"id", "C"}, {"date", 3000.0}});
    running->end("C");
    std::ofstream(folder.path / ".half.tmp") << "{";

    SendJournal other(folder.path);
    EXPECT_TRUE(other.takeInterrupted().empty());
    running.reset();  // its run ended without seeing them end

    std::vector<Json> taken = SendJournal(folder.path).takeInterrupted();
    ASSERT_EQ(taken.size(), 2u);
    EXPECT_EQ(taken[0]["id"], "B");
    EXPECT_EQ(taken[1]["id"], "A");
    EXPECT_TRUE(std::filesystem::is_empty(folder.path));
    EXPECT_TRUE(SendJournal(folder.path).takeInterrupted().empty());
}

}  // namespace
