// Sends between two Engines: texts, batches, what the selection and the
// history keep afterwards, sending again, odd names, folders and the
// temporary files they leave.
#include <sys/stat.h>

#include <fstream>
#include <limits>
#include <thread>

#include "Pair.h"
#include "engine/Messages.h"
#include "platform/Scratch.h"
#include "platform/Unicode.h"
#include "transfer/Transfer.h"

namespace {

using namespace std::chrono_literals;

TEST_F(Pair, TextBecomesAMessageWithoutAFile) {
    receiver->set("acceptAll", true);
    std::string text;
    for (int i = 0; i < 20; ++i) text += "Строка " + std::to_string(i) + ". ";
    EXPECT_EQ(ended(sender, send(text))["status"], "done");
    Json entry;
    runUntil([&] { return !(entry = receiver->snapshot()["history"]).empty(); });
    EXPECT_EQ(entry[0]["text"], text);
    EXPECT_EQ(entry[0]["saved"], Json::array());
    EXPECT_TRUE(receiver->location(entry[0]["id"]).empty());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(receiver.received()), {}), 1);  // .zint-parts
}

// A batch that arrived is told on both sides, whether or not anyone was
// asked: the receiver took it without a question.
TEST_F(Pair, AnArrivedBatchIsToldOnBothSides) {
    receiver->set("acceptAll", true);
    std::vector<std::filesystem::path> files{sender.folder.path / "a.txt", sender.folder.path / "b.txt"};
    for (const auto& file : files) std::ofstream(file) << "x";
    sender->add(files);
    runUntil([&] { return sender->snapshot()["files"].size() == 2; });
    sender->send(receiver->identity().id(), std::nullopt);
    std::set<std::string> told;
    runUntil([&] {
        for (TestEngine* side : {&sender, &receiver})
            if (std::string notice = (*side)->snapshot()["notice"]; !notice.empty()) told.insert(notice);
        return told.size() == 2;
    });
    EXPECT_EQ(told, (std::set<std::string>{"Отправлено на «Receiver»: a.txt и ещё 1 файл",
                                           "Получено от «" + sender->identity().name + "»: a.txt и ещё 1 файл"}));
}

// A long text is kept whole, yet the state and the settings file carry only
// its start; it leaves with its history entry.
// A send to a typed address needs nothing started: one connection, no
// question first, and the job shows the device that accepted.
TEST(Engine, AnEngineNeverStartedSendsToATypedAddressAndShowsWhoTookIt) {
    TestEngine sender;
    TestEngine receiver;
    receiver->start();
    receiver->set("acceptAll", true);
    std::filesystem::path file = sender.folder.path / "a.txt";
    std::ofstream(file) << "привет";
    sender->add({file});
    ASSERT_TRUE(runUntil([&] { return !sender->preparing(); }));
    std::optional<std::string> job = sender->sendTo("127.0.0.1", receiver->port());
    ASSERT_TRUE(job);
    EXPECT_EQ(sender->transfer(*job)->peer, "127.0.0.1");
    ASSERT_TRUE(runUntil([&] { return !sender->running(*job); }));
    std::optional<JobView> sent = sender->historyEntry(*job);
    ASSERT_TRUE(sent);
    EXPECT_EQ(sent->status, JobStatus::done) << sent->error;
    EXPECT_EQ(sent->peer, receiver->identity().name);
    EXPECT_EQ(sender->snapshot()["history"][0]["peerId"], receiver->identity().id());
    EXPECT_TRUE(std::filesystem::exists(receiver.received() / "a.txt"));
}

TEST_F(Pair, LongTextStaysWholeButOutOfTheState) {
    receiver->set("acceptAll", true);
    std::string text;
    while (text.size() < 600000) text += "Длинная строка текста " + std::to_string(text.size()) + ".\n";
    EXPECT_EQ(ended(sender, send(text))["status"], "done");
    Json entry;
    runUntil([&] { return !(entry = receiver->snapshot()["history"]).empty(); });
    for (TestEngine* side : {&sender, &receiver}) {
        Json shown = (*side)->snapshot()["history"][0];
        EXPECT_EQ(shown["textCut"], true);
        EXPECT_EQ(shown["text"], Unicode::prefixCharacters(text, Messages::previewCharacters));
        EXPECT_EQ((*side)->messageText(shown["id"]), text);
        EXPECT_LT(std::filesystem::file_size(side->folder.path / "settings.json"), 20000u);
        EXPECT_LT((*side)->snapshot().dump().size(), 20000u);
    }
    auto kept = receiver.folder.path / "support" / "messages";
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(kept), {}), 1);
    receiver->forget(entry[0]["id"].get<std::string>());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(kept), {}), 0);
    EXPECT_EQ(receiver->messageText(entry[0]["id"]), std::nullopt);
}

// History written by an earlier version, with whole texts inline, is brought
// into the short form at start; texts nobody refers to any more are removed.
TEST(Engine, StoredLongTextsMoveOutOfTheSettingsAtStart) {
    Sandbox root;
    std::string text(300000, 'x');
    std::filesystem::create_directories(root.path / "support" / "messages");
    std::ofstream(root.path / "support" / "messages" / "GONE-1.txt") << "left from an entry long gone";
    std::ofstream(root.path / "settings.json")
        << Json{{"history",
                 {{{"id", "OLD-1"}, {"dir", "in"}, {"status", "done"}, {"text", text}},
                  {{"id", "OLD-2"}, {"dir", "in"}, {"status", "done"}, {"text", "короткий"}}}}}
               .dump();
    TestEngine engine([&](EngineOptions& options) {
        options.support = root.path / "support";
        options.preferences = root.path / "settings.json";
    });
    Json history = engine->snapshot()["history"];
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0]["text"], std::string(Messages::previewCharacters, 'x'));
    EXPECT_EQ(history[0]["textCut"], true);
    EXPECT_EQ(history[1]["text"], "короткий");
    EXPECT_FALSE(history[1].contains("textCut"));
    EXPECT_EQ(engine->messageText("OLD-1"), text);
    EXPECT_EQ(engine->messageText("OLD-2"), "короткий");
    EXPECT_LT(std::filesystem::file_size(root.path / "settings.json"), 5000u);
    EXPECT_FALSE(std::filesystem::exists(root.path / "support" / "messages" / "GONE-1.txt"));
}

// One more click must not send the same files again: a delivered send lets
// go of what it took from the selection, and only that.
TEST_F(Pair, ADeliveredSendLetsGoOfItsFilesAndAFailedOneKeepsThem) {
    receiver->set("acceptAll", true);
    std::vector<std::filesystem::path> files{sender.folder.path / "a.txt", sender.folder.path / "b.txt",
                                             sender.folder.path / "c.txt"};
    for (const auto& file : files) std::ofstream(file) << "x";
    const auto names = [&] {
        std::vector<std::string> listed;
        const Json state = sender->snapshot();
        for (const Json& file : state["files"]) listed.push_back(file["name"]);
        return listed;
    };
    sender->add({files[0], files[1]});
    ASSERT_TRUE(runUntil([&] { return names().size() == 2; }));
    std::string job = send();
    sender->add({files[2]});  // chosen while the first two travel
    EXPECT_EQ(ended(sender, job)["status"], "done");
    ASSERT_TRUE(runUntil([&] { return names() == std::vector<std::string>{"c.txt"}; }));

    receiver->set("acceptAll", false);
    job = send();
    ASSERT_TRUE(runUntil([&] { return receiver->snapshot().contains("incoming"); }));
    receiver->answer(receiver->snapshot()["incoming"]["id"], false, false);
    EXPECT_EQ(ended(sender, job)["status"], "error");
    EXPECT_EQ(names(), std::vector<std::string>{"c.txt"});
}

// A cancelled send is sent again from history; the receiver continues from
// the bytes it already holds.
TEST_F(Pair, ACancelledSendIsSentAgainAndContinues) {
    std::string job = sendLarge(*this);
    sender->cancel(job);
    Json cancelled = ended(sender, job);
    sender->resend(cancelled["id"]);
    Json again;
    ASSERT_TRUE(runUntil([&] {
        Json transfers = sender->snapshot()["transfers"];
        if (!transfers.empty()) again = transfers[0];
        return !transfers.empty();
    }));
    Json result = ended(sender, again["id"], 30000);
    EXPECT_EQ(result["status"], "done");
    EXPECT_GT(result["from"].get<std::int64_t>(), 0) << "the second send resumed";
    EXPECT_EQ(result["title"], "big.bin");
    EXPECT_EQ(std::filesystem::file_size(receiver.received() / "big.bin"), 400u << 20);
}

TEST_F(Pair, HistoryKeepsSixtyAndForgets) {
    receiver->set("acceptAll", true);
    std::vector<std::string> ids;
    for (int i = 0; i < 61; ++i) ids.push_back(send("t" + std::to_string(i)));
    // 61 sends at once from one address: the receiver serves 8 at a time and
    // the rest retry, which a sanitizer build makes slow.
    ended(sender, ids.back(), 60000);
    runUntil([&] { return sender->snapshot()["transfers"].empty(); }, 30000);
    Json history = sender->snapshot()["history"];
    EXPECT_EQ(history.size(), 60u);
    sender->forget(history[0]["id"].get<std::string>());
    EXPECT_EQ(sender->snapshot()["history"].size(), 59u);
    sender->forget(std::nullopt);
    EXPECT_TRUE(sender->snapshot()["history"].empty());
    Preferences stored(sender.folder.path / "settings.json");
    EXPECT_EQ(stored.value("history"), Json::array());
}

// A file whose name is not UTF-8 (an old archive, a network share) is sent
// under a readable name and read from its real path.
TEST_F(Pair, AFileNamedInAnotherEncodingIsSent) {
    receiver->set("acceptAll", true);
    auto odd = sender.folder.path / "report-\xE9t\xE9.txt";
    std::ofstream(odd) << "contents";
    choose(odd);
    EXPECT_EQ(sender->snapshot()["files"][0]["name"], "report-\uFFFDt\uFFFD.txt");
    EXPECT_EQ(ended(sender, send())["status"], "done");
    auto arrived = receiver.received() / "report-\uFFFDt\uFFFD.txt";
    ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(arrived); }));
    std::ifstream in(arrived);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "contents");
}

std::vector<std::string> scratchContents() {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(Scratch::folder()))
        if (entry.path().filename() != ".lock") names.push_back(entry.path().string());
    return names;
}

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    ::stat(path.c_str(), &info);
    return info.st_mode & 07777;
}

// Archives of folders and texts being sent are private to the user and gone
// once nothing needs them.
// A folder goes as an archive made while it is sent: nothing of it is written
// to the temporary folder. A text is, privately, and only while it is sent.
TEST_F(Pair, FoldersLeaveNoTemporaryFilesAndTextsOnlyWhileSent) {
    receiver->set("acceptAll", true);
    auto secret = sender.folder.path / "Secret";
    std::filesystem::create_directories(secret);
    std::ofstream(secret / "diary.txt") << "private";
    choose(secret);
    EXPECT_EQ(scratchContents(), std::vector<std::string>{});
    std::string job = send();
    sender->clear();  // the running job still has its folder
    EXPECT_EQ(ended(sender, job)["status"], "done");
    auto zip = receiver.received() / "Secret.zip";
    ASSERT_TRUE(std::filesystem::exists(zip));
    EXPECT_EQ(std::filesystem::file_size(zip), sender->snapshot()["history"][0]["total"].get<std::uintmax_t>());
    EXPECT_EQ(scratchContents(), std::vector<std::string>{});

    EXPECT_EQ(ended(sender, send("тайна"))["status"], "done");
    EXPECT_EQ(modeOf(Scratch::folder()), 0700u);
    runUntil([&] { return scratchContents().empty(); });
    EXPECT_EQ(scratchContents(), std::vector<std::string>{});
}

// What a folder holds when its send starts is what goes, unless it was
// listed a moment before.
TEST_F(Pair, AFolderChosenAWhileAgoIsListedAgainWhenSent) {
    receiver->set("acceptAll", true);
    auto folder = sender.folder.path / "Album";
    std::filesystem::create_directories(folder);
    std::ofstream(folder / "a.txt") << "first";
    choose(folder);
    const auto listed = sender->snapshot()["files"][0]["size"].get<std::int64_t>();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::ofstream(folder / "b.txt") << "second, added later";
    Json entry = ended(sender, send());
    EXPECT_EQ(entry["status"], "done");
    const auto sent = entry["total"].get<std::int64_t>();
    EXPECT_GT(sent, listed);
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(receiver.received() / "Album.zip")), sent);
}

// Many large batches: what every state event and the settings file carry per
// history entry does not grow with the number of files received.
TEST_F(Pair, HistoryEntriesStaySmallHoweverManyFilesABatchCarried) {
    receiver->set("acceptAll", true);
    auto pick = sender.folder.path / "many";
    std::filesystem::create_directories(pick);
    std::vector<std::filesystem::path> files;
    for (int i = 0; i < 300; ++i) {
        files.push_back(pick / ("photo-" + std::to_string(i) + ".jpg"));
        std::ofstream(files.back()) << i;
    }
    for (int round = 0; round < 3; ++round) {
        // A delivered send lets go of its files: each round chooses them again.
        sender->add(files);
        runUntil([&] { return sender->snapshot()["files"].size() == files.size(); });
        EXPECT_EQ(ended(sender, send())["status"], "done");
    }
    Json history;
    runUntil([&] { return (history = receiver->snapshot()["history"]).size() == 3; });
    ASSERT_EQ(history.size(), 3u);
    // Each batch is named by its first file and how many came with it.
    EXPECT_EQ(sender->snapshot()["history"][0]["title"], "photo-0.jpg и ещё 299 файлов");
    for (const Json& entry : history) {
        EXPECT_TRUE(entry["title"].get<std::string>().ends_with(" и ещё 299 файлов")) << entry["title"];
        EXPECT_EQ(entry["count"], 300);
        EXPECT_EQ(entry["saved"].size(), Job::savedKept);
        EXPECT_EQ(receiver->location(entry["id"]).size(), Job::savedKept);
    }
    EXPECT_LT(receiver->snapshot().dump().size(), 20000u);
    EXPECT_LT(std::filesystem::file_size(receiver.folder.path / "settings.json"), 20000u);
}

// However many files are chosen, each offer stays within what one offer may carry.
TEST(Batches, FitEveryLimitOfOneOffer) {
    std::vector<OutFile> files(12000);
    for (std::size_t i = 0; i < files.size(); ++i) files[i].name = "f" + std::to_string(i);
    std::vector<std::size_t> sizes;
    for (auto batch : Transfer::batches(files)) sizes.push_back(batch.size());
    EXPECT_EQ(sizes, (std::vector<std::size_t>{5000, 5000, 2000}));
    std::vector<OutFile> long_(900);
    for (OutFile& file : long_) file.name = std::string(2000, 'n');
    std::size_t total = 0;
    for (auto batch : Transfer::batches(long_)) {
        EXPECT_LT(batch.size() * 2000, Transfer::maxOfferBytes);
        total += batch.size();
    }
    EXPECT_EQ(total, long_.size());
    EXPECT_EQ(Transfer::batches({}).size(), 1u);
}

// Each offer takes as many files as its list has room for, measured as the
// offer writes them: escaped names, negative times and the largest sizes.
TEST(Batches, AreCutWhereTheWrittenListWouldNoLongerFit) {
    const std::vector<OutFile> kinds = {
        {"", std::string(300, '\x01'), 0, 0},
        {"", "кавычки \"и\" обратная \\ черта " + std::string(200, '\\'), Transfer::maxFileSize, -1700000000},
        {"", "\b\f\n\r\t\x1f\x7f" + std::string(500, '\n'), 9, std::numeric_limits<std::int64_t>::min()},
        {"", std::string(700, 'x') + "ё", std::numeric_limits<std::int64_t>::max(), 10},
    };
    std::vector<OutFile> files;
    for (std::size_t i = 0; i < 3000; ++i) files.push_back(kinds[i % kinds.size()]);
    auto written = [](const OutFile& file) {
        return json(Json{{"name", file.name}, {"size", file.size}, {"mtime", file.mtime}}).size() + 1;
    };
    std::size_t next = 0;
    for (auto batch : Transfer::batches(files)) {
        std::size_t bytes = 0;
        for (const OutFile& file : batch) bytes += written(file);
        EXPECT_LE(bytes, Transfer::maxOfferListBytes);
        next += batch.size();
        if (next < files.size()) {
            EXPECT_GT(bytes + written(files[next]), Transfer::maxOfferListBytes) << "room for one more";
        }
    }
    EXPECT_EQ(next, files.size());
}

}  // namespace
