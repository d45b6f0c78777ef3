#include <fstream>
#include <thread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <future>

#include "Fixture.h"
#include "ScriptedPeer.h"
#include "engine/Admission.h"
#include "engine/Messages.h"
#include "platform/Crypto.h"
#include "platform/Scratch.h"
#include "platform/Unicode.h"
#include "transfer/Transfer.h"
#include "transport/TCPStream.h"
#include "wire/Channel.h"

namespace {

using namespace std::chrono_literals;

Json state(TestEngine& engine) { return engine->snapshot(); }

Json announcement(const std::string& id, Json port, const std::string& name = "Телефон") {
    return {{"zint", 1}, {"id", id}, {"name", name}, {"platform", "android"}, {"port", port}};
}

TEST(Job, SpeedIsSmoothedAndResampledAtMostEveryFourTenths) {
    Job job(Direction::outgoing);
    auto t0 = Job::Clock::now();
    job.move(0, t0);
    EXPECT_EQ(job.speed, 0);
    job.move(1'000'000, t0 + 500ms);
    EXPECT_DOUBLE_EQ(job.speed, 2'000'000);
    job.move(1'200'000, t0 + 800ms);  // 0.3 s after the mark: only `done` moves
    EXPECT_EQ(job.done, 1'200'000);
    EXPECT_DOUBLE_EQ(job.speed, 2'000'000);
    job.move(1'500'000, t0 + 1000ms);
    EXPECT_DOUBLE_EQ(job.speed, 1'600'000);
    Json shown = job.snapshot();
    EXPECT_EQ(shown["dir"], "out");
    EXPECT_FALSE(shown.contains("text"));
}

TEST(Engine, ChangesAreCoalescedOverEightyMilliseconds) {
    TestEngine engine;
    runUntil([&] { return engine.changes > 0; });
    engine.changes = 0;
    auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) engine->update();
    runUntil([&] { return engine.changes > 0; });
    auto waited = std::chrono::steady_clock::now() - first;
    runUntil([] { return false; }, 200);
    EXPECT_EQ(engine.changes, 1);
    EXPECT_GE(waited, 75ms);
}

TEST(Engine, SettingsAreCheckedStoredAndReported) {
    TestEngine engine;
    runUntil([&] { return engine.changes > 0; });
    struct Case {
        std::string key;
        Json value;
        bool reported;
    };
    for (const Case& c : std::vector<Case>{{"name", "  Кухня\n", true},
                                           {"name", "   ", false},
                                           {"name", "\u00a0\u3000\u2028", false},
                                           {"name", 5, false},
                                           {"color", "red", false},
                                           {"cable", "yes", true},
                                           {"theme", "dark", true}}) {
        engine.changes = 0;
        engine->set(c.key, c.value);
        // A reported change may come late on a busy machine; wait for it, then
        // make sure no second one follows.
        if (c.reported) runUntil([&] { return engine.changes > 0; });
        runUntil([] { return false; }, 150);
        EXPECT_EQ(engine.changes, c.reported ? 1 : 0) << c.key << " " << c.value;
    }
    engine->set("name", "\u00a0Кухня\u3000\n");
    EXPECT_EQ(engine->identity().name, "Кухня");
    engine->set("name", std::string(50, 'x'));
    Json settings = state(engine)["settings"];
    EXPECT_EQ(settings["name"], std::string(40, 'x'));
    EXPECT_EQ(engine->identity().name, std::string(40, 'x'));
    EXPECT_EQ(settings["cable"], false);
    EXPECT_EQ(settings["theme"], "dark");
    engine->set("theme", 1);
    EXPECT_EQ(state(engine)["settings"]["theme"], "system");
    engine->set("folder", false);
    EXPECT_TRUE(state(engine)["settings"]["folder"].get<std::string>().ends_with("/Zint"));
}

TEST(Engine, AnnouncementsAreCheckedBeforeTheyMakePeers) {
    TestEngine engine;
    std::string own = engine->identity().id();
    engine->heard(announcement(own, 4000), "10.1.1.1");
    for (Json port : {Json(0), Json(70000), Json("53531"), Json(-1), Json(1.5)})
        engine->heard(announcement("a1", port), "10.1.1.1");
    engine->heard({{"zint", 1}, {"port", 5}}, "10.1.1.1");
    EXPECT_TRUE(state(engine)["peers"].empty());

    engine->heard(announcement("b2", 4000, std::string(100, 'n')), "127.0.0.1");
    engine->heard({{"zint", 1}, {"id", "c3"}, {"name", 7}, {"port", 4001}}, "10.9.9.9");
    Json peers = state(engine)["peers"];
    ASSERT_EQ(peers.size(), 2u);
    EXPECT_EQ(peers[0]["name"], std::string(60, 'n'));
    EXPECT_EQ(peers[0]["link"], "cable");
    EXPECT_EQ(peers[1]["name"], "Устройство");
    EXPECT_EQ(peers[1]["link"], "wifi");  // behind no known interface

    // A fresh cable entry outranks the same device heard over Wi-Fi.
    engine->heard(announcement("b2", 4002), "10.9.9.8");
    EXPECT_EQ(state(engine)["peers"][0]["link"], "cable");
}

TEST(Engine, PeersSortByTheUsersCollation) {
    TestEngine engine;
    engine->heard(announcement("p1", 1, "B"), "10.0.0.1");
    engine->heard(announcement("p2", 1, "a"), "10.0.0.2");
    engine->heard(announcement("p3", 1, "Ёж"), "10.0.0.3");
    Json peers = state(engine)["peers"];
    std::vector<std::string> names;
    for (const Json& peer : peers) names.push_back(peer["name"]);
    EXPECT_EQ(names, (std::vector<std::string>{"a", "B", "Ёж"}));
}

TEST(Engine, NoticesAreDeliveredOnce) {
    TestEngine engine;
    engine->send("nobody", std::nullopt);
    EXPECT_EQ(state(engine)["notice"], "Устройство пропало");
    EXPECT_EQ(state(engine)["notice"], "");
}

// What the user typed gets its answer beside the field, and at once when it
// cannot be an address.
TEST(Engine, ATypedAddressReportsHowConnectingGoes) {
    TestEngine engine;
    for (const char* typed : {"kitchen.local", "300.1.1.1"}) {
        engine->connect(typed);
        Json dial = state(engine)["connecting"];
        EXPECT_EQ(dial["state"], "failed") << typed;
        EXPECT_EQ(dial["error"], "Нужен адрес вида 192.168.0.5") << typed;
    }
    // Nothing listens on the Zint port of this loopback address.
    engine->connect(" 127.0.0.9 ");
    Json dial = state(engine)["connecting"];
    EXPECT_EQ(dial["state"], "trying");
    EXPECT_EQ(dial["address"], "127.0.0.9");
    runUntil([&] { return state(engine)["connecting"]["state"] != "trying"; });
    EXPECT_EQ(state(engine)["connecting"]["error"], "По адресу 127.0.0.9 не отвечает Zint");
    EXPECT_EQ(state(engine)["notice"], "") << "the answer stands beside the field, not in a toast";

    // This computer's own address is answered, not left "trying" for a
    // device that will never be listed. (In the same test: nothing else may
    // listen on the Zint port while the case above runs.)
    TestEngine self([](EngineOptions& options) { options.port = 53531; });
    self->start();
    if (self->port() != 53531) GTEST_SKIP() << "the Zint port is taken on this machine";
    self->connect("127.0.0.1");
    runUntil([&] { return state(self)["connecting"]["state"] != "trying"; });
    dial = state(self)["connecting"];
    EXPECT_EQ(dial["state"], "failed");
    EXPECT_EQ(dial["error"], "По адресу 127.0.0.1 отвечает этот же компьютер");
    EXPECT_FALSE(Preferences(self.folder.path / "settings.json").value("manual").is_array())
        << "not remembered as a device's address";
}

TEST(Engine, SelectionPacksFoldersAndSkipsWhatCannotBeRead) {
    TestEngine engine;
    auto source = engine.folder.path / "pick";
    std::filesystem::create_directories(source / "Photos");
    std::ofstream(source / "Photos" / "a.jpg") << "a";
    std::ofstream(source / "one.txt") << "hello";
    // A folder chosen twice (the second time as "Photos/") is listed once.
    engine->add(
        {source / "Photos", source / "one.txt", source / "one.txt", source / "missing", source / "Photos" / ""});
    engine->add({source / "one.txt"});
    EXPECT_TRUE(state(engine)["preparing"]);
    Json files;
    runUntil([&] {
        Json now = state(engine);
        files = now["files"];
        return !now["preparing"].get<bool>();
    });
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["name"], "Photos.zip");
    EXPECT_EQ(files[1], (Json{{"name", "one.txt"}, {"size", 5}}));
    engine->remove(-1);
    engine->remove(2);
    EXPECT_EQ(state(engine)["files"].size(), 2u);
    engine->remove(0);
    EXPECT_EQ(state(engine)["files"][0]["name"], "one.txt");
    // What was removed can be chosen again; it goes to the end.
    engine->add({source / "Photos"});
    runUntil([&] { return state(engine)["files"].size() == 2; });
    EXPECT_EQ(state(engine)["files"][1]["name"], "Photos.zip");
}

// Two Engines in one process: the sender hears the receiver at 127.0.0.1.
struct Pair : ::testing::Test {
    TestEngine sender;
    TestEngine receiver;
    void SetUp() override {
        sender->start();
        receiver->start();
        sender->heard(announcement(receiver->identity().id(), receiver->port(), "Receiver"), "127.0.0.1");
    }
    std::string send(const std::optional<std::string>& text = std::nullopt) {
        sender->send(receiver->identity().id(), text);
        Json state = sender->snapshot();
        EXPECT_EQ(state["notice"], "");
        return state["transfers"].empty() ? std::string() : state["transfers"][0]["id"].get<std::string>();
    }
    Json ended(TestEngine& engine, const std::string& id, int milliseconds = 10000) {
        Json found;
        runUntil(
            [&] {
                Json state = engine->snapshot();
                for (const Json& entry : state["history"])
                    if (entry["id"] == id) found = entry;
                return !found.is_null();
            },
            milliseconds);
        if (found.is_null()) ADD_FAILURE() << id << " still running: " << engine->snapshot().dump();
        return found;
    }
};

// A device heard on a better link stays listed under it, yet the address the
// user typed answers at once with the device's id.
TEST_F(Pair, ATypedAddressCountsAsSoonAsTheDeviceAnswers) {
    std::optional<std::string> answered;
    sender->probe("127.0.0.1", Link::manual, receiver->port(), [&](const std::string& id) { answered = id; });
    ASSERT_TRUE(runUntil([&] { return answered.has_value(); }, 5000));
    EXPECT_EQ(*answered, receiver->identity().id());
    Json peers = sender->snapshot()["peers"];
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0]["link"], "cable");
}

TEST_F(Pair, UnansweredOfferExpiresAndIsDeclined) {
    std::string job = send("привет");
    Json offer;
    runUntil([&] { return (offer = receiver->snapshot()).contains("incoming"); });
    EXPECT_EQ(offer["incoming"]["text"], true);
    Json result = ended(sender, job);
    EXPECT_EQ(result["error"], "Получатель не ответил вовремя");
    EXPECT_FALSE(receiver->snapshot().contains("incoming"));
    receiver->answer(offer["incoming"]["id"], true, true);  // too late: nothing happens
    EXPECT_TRUE(receiver->snapshot()["trusted"].empty());
}

TEST(Engine, AnOfferDeclinedByTheUserIsNotTakenForOneLeftUnanswered) {
    auto patient = [](EngineOptions& options) { options.askLimit = std::chrono::milliseconds(20000); };
    TestEngine sender(patient), receiver(patient);
    sender->start();
    receiver->start();
    sender->heard(announcement(receiver->identity().id(), receiver->port(), "Receiver"), "127.0.0.1");
    sender->send(receiver->identity().id(), std::string("привет"));
    std::string job = sender->snapshot()["transfers"][0]["id"];
    Json offer;
    ASSERT_TRUE(runUntil([&] { return (offer = receiver->snapshot()).contains("incoming"); }));
    receiver->answer(offer["incoming"]["id"], false, false);
    Json result;
    runUntil([&] { return !(result = sender->snapshot()["history"]).empty(); });
    ASSERT_FALSE(result.empty());
    EXPECT_EQ(result[0]["error"], "Получатель отклонил");
}

// A sender that gives up while the user decides takes its offer with it,
// rather than leaving it on the screen until its time runs out.
TEST(Engine, AnOfferWhoseSenderGaveUpLeavesTheScreen) {
    auto patient = [](EngineOptions& options) { options.askLimit = std::chrono::milliseconds(20000); };
    TestEngine sender(patient), receiver(patient);
    sender->start();
    receiver->start();
    sender->heard(announcement(receiver->identity().id(), receiver->port(), "Receiver"), "127.0.0.1");
    sender->send(receiver->identity().id(), std::string("привет"));
    std::string job = sender->snapshot()["transfers"][0]["id"];
    ASSERT_TRUE(runUntil([&] { return receiver->snapshot().contains("incoming"); }));
    sender->cancel(job);
    auto cancelled = std::chrono::steady_clock::now();
    EXPECT_TRUE(runUntil([&] { return !receiver->snapshot().contains("incoming"); }, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(3));
    EXPECT_TRUE(receiver->snapshot()["transfers"].empty());
}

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

// A long text is kept whole, yet the state and the settings file carry only
// its start; it leaves with its history entry.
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

// Starts sending a large file and waits until its bytes arrive.
std::string sendLarge(Pair& pair) {
    pair.receiver->set("acceptAll", true);
    auto big = pair.sender.folder.path / "big.bin";
    std::filesystem::resize_file((std::ofstream(big), big), 400 << 20);
    pair.sender->add({big});
    runUntil([&] { return !pair.sender->snapshot()["files"].empty(); });
    std::string job = pair.send();
    runUntil([&] {
        Json transfers = pair.receiver->snapshot()["transfers"];
        return !transfers.empty() && transfers[0]["done"].get<std::int64_t>() > 0;
    });
    return job;
}

// The user who sends stops on purpose: the receiver learns it at once and
// does not wait for a resumption, nor call it a lost connection.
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

TEST_F(Pair, ASendCancelledBySenderEndsOnTheReceiverAsSuch) {
    std::string job = sendLarge(*this);
    std::string incoming = receiver->snapshot()["transfers"][0]["id"];
    sender->cancel(job);
    Json mine = ended(sender, job);
    EXPECT_EQ(mine["status"], "cancelled");
    EXPECT_EQ(mine["sources"].size(), 1u) << "a cancelled send can be sent again";
    Json theirs = ended(receiver, incoming);
    EXPECT_EQ(theirs["status"], "cancelled");
    EXPECT_EQ(theirs["error"], "Отменено отправителем");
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

TEST(Job, BytesThatStandStillShowAsAQuietLinkUntilTheyMoveAgain) {
    Job job(Direction::outgoing);
    auto start = Job::Clock::now();
    job.total = 100;
    job.status = JobStatus::active;
    job.move(10, start);
    job.speed = 5e6;
    EXPECT_FALSE(job.checkQuiet(start + Job::quietLimit - std::chrono::milliseconds(1)));
    EXPECT_TRUE(job.checkQuiet(start + Job::quietLimit));
    EXPECT_TRUE(job.stalled);
    EXPECT_EQ(job.speed, 0);
    EXPECT_FALSE(job.checkQuiet(start + 2 * Job::quietLimit)) << "reported once";
    job.move(20, start + 2 * Job::quietLimit);
    EXPECT_FALSE(job.stalled);
    // Waiting for an answer, or for the receiver to confirm the last bytes, is not silence.
    for (auto [status, done] : {std::pair{JobStatus::waiting, 20}, {JobStatus::active, 100}}) {
        job.status = status;
        job.done = done;
        EXPECT_FALSE(job.checkQuiet(start + 10 * Job::quietLimit)) << States::word(status) << " " << done;
    }
}

TEST_F(Pair, BrokenBatchWaitsThenEndsWithTheLostMessage) {
    sendLarge(*this);
    sender.engine.reset();  // the sending program goes away mid-batch
    Json waiting;
    runUntil([&] {
        Json transfers = receiver->snapshot()["transfers"];
        return !transfers.empty() && (waiting = transfers[0])["status"] == "waiting";
    });
    ASSERT_EQ(waiting["status"], "waiting");
    Json result = ended(receiver, waiting["id"]);
    EXPECT_EQ(result["status"], "error");
    EXPECT_EQ(result["error"], "Связь потеряна. Отправьте ещё раз: продолжится с того же места");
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

std::string awaited(std::future<std::string>& outcome) {
    runUntil([&] { return outcome.wait_for(0s) == std::future_status::ready; });
    return outcome.wait_for(0s) == std::future_status::ready ? outcome.get() : "still running";
}

// A peer accepted once reuses its batch id for a text: it is asked again, and
// the file it sent before stays where it was saved.
TEST(Engine, AReusedBatchIdIsAskedAgainAndDeletesNothing) {
    TestEngine receiver;
    receiver->start();
    ScriptedPeer peer;
    auto answerNextOffer = [&](bool accept) {
        Json state;
        if (!runUntil([&] { return (state = receiver->snapshot()).contains("incoming"); })) return false;
        receiver->answer(state["incoming"]["id"], accept, false);
        return true;
    };

    auto photo = peer.offer(receiver->port(), false, {{"photo.jpg", "JPEG"}});
    ASSERT_TRUE(answerNextOffer(true));
    EXPECT_EQ(awaited(photo), "ack");
    auto saved = receiver.received() / "photo.jpg";
    ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(saved); }));

    auto text = peer.offer(receiver->port(), true, {{"photo.jpg", "hello"}});
    EXPECT_TRUE(answerNextOffer(true)) << "the text was taken without asking";
    EXPECT_EQ(awaited(text), "ack");
    runUntil([&] { return receiver->snapshot()["history"].size() == 2; });
    EXPECT_EQ(receiver->snapshot()["history"][0]["text"], "hello");
    EXPECT_TRUE(std::filesystem::exists(saved)) << "the text's completion deleted an earlier file";
}

// The same file offered in two batches at once by one device, the second
// connection cutting in and breaking off: the first batch must not commit a
// file with a hole where the second cut it short.
TEST(Engine, TheSameFileInTwoBatchesAtOnceIsCommittedWhole) {
    TestEngine receiver;
    receiver->start();
    receiver->set("acceptAll", true);
    Identity phone{Crypto::PrivateKey::generate(), "Телефон", "android"};
    constexpr size_t mebibyte = 1 << 20;
    Bytes file(4 * mebibyte);
    for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 31 + i / 4093);
    auto slice = [&](size_t from, size_t count) { return ByteView(file).subspan(from, count); };
    Json offered = Json::array({{{"name", "video.bin"}, {"size", file.size()}, {"mtime", 1700000000}}});
    auto part = [&] {
        std::filesystem::path parts = receiver.received() / ".zint-parts";
        return parts / Transfer::partName(phone.id(), "video.bin", file.size(), 1700000000);
    };
    auto partReaches = [&](std::uintmax_t size) {
        return runUntil([&] {
            std::error_code error;
            return std::filesystem::file_size(part(), error) == size;
        });
    };

    auto first = std::make_unique<PeerConnection>(receiver->port());
    auto firstRun = std::async(std::launch::async, [&] {
        first->offer(phone, "FIRST", offered);
        if (!first->answer()) return;
        first->data(0, slice(0, mebibyte));
    });
    ASSERT_TRUE(partReaches(mebibyte));
    firstRun.get();

    // The second batch: on the old path it was accepted at once at 1 MiB.
    PeerConnection second(receiver->port());
    std::promise<void> cut;
    std::shared_future<void> cutNow = cut.get_future().share();
    auto secondRun = std::async(std::launch::async, [&]() -> std::optional<Json> {
        second.offer(phone, "SECOND", offered);
        std::optional<Json> accepted = second.answer();
        if (!accepted) return accepted;
        cutNow.wait();
        second.data(0, slice((*accepted)["offsets"][0].get<size_t>(), 10));
        second.stream->close();
        return accepted;
    });
    runUntil([] { return false; }, 300);
    // Whether or not the second was let in, the first goes on writing.
    auto more = std::async(std::launch::async, [&] { first->data(0, slice(mebibyte, mebibyte)); });
    runUntil([&] { return more.wait_for(0s) == std::future_status::ready; });
    partReaches(2 * mebibyte);
    cut.set_value();
    runUntil([] { return false; }, 200);
    auto rest = std::async(std::launch::async, [&] {
        for (size_t at = 2 * mebibyte; at < file.size(); at += mebibyte) first->data(0, slice(at, mebibyte));
        first->end(0);
        return first->done();
    });
    runUntil([&] { return rest.wait_for(0s) == std::future_status::ready; });
    ASSERT_TRUE(rest.get());
    Json history;
    runUntil([&] { return !(history = receiver->snapshot()["history"]).empty(); });
    ASSERT_FALSE(history.empty());
    EXPECT_EQ(history[0]["status"], "done");
    auto placed = receiver->location(history[0]["id"]);
    ASSERT_EQ(placed.size(), 1u);
    std::ifstream in(placed[0], std::ios::binary);
    EXPECT_TRUE(Bytes(std::istreambuf_iterator<char>(in), {}) == file) << "the committed file differs from the source";
    runUntil([&] { return secondRun.wait_for(0s) == std::future_status::ready; });
}

// A file whose name is not UTF-8 (an old archive, a network share) is sent
// under a readable name and read from its real path.
TEST_F(Pair, AFileNamedInAnotherEncodingIsSent) {
    receiver->set("acceptAll", true);
    auto odd = sender.folder.path / "report-\xE9t\xE9.txt";
    std::ofstream(odd) << "contents";
    sender->add({odd});
    runUntil([&] { return !sender->snapshot()["files"].empty(); });
    EXPECT_EQ(sender->snapshot()["files"][0]["name"], "report-\uFFFDt\uFFFD.txt");
    EXPECT_EQ(ended(sender, send())["status"], "done");
    auto arrived = receiver.received() / "report-\uFFFDt\uFFFD.txt";
    ASSERT_TRUE(runUntil([&] { return std::filesystem::exists(arrived); }));
    std::ifstream in(arrived);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "contents");
}

TEST(Engine, AChosenFolderThatIsADanglingLinkFallsBackToTheDefault) {
    TestEngine engine;
    auto link = engine.folder.path / "gone";
    std::filesystem::create_directory_symlink(engine.folder.path / "nowhere", link);
    engine->set("folder", link.string());
    EXPECT_NE(engine->saveFolder(), link);
    std::filesystem::create_directories(engine.folder.path / "nowhere");
    EXPECT_EQ(engine->saveFolder(), link);
}

TEST(EngineOptions, TheEnvironmentMovesSupportSettingsAndKeyring) {
    const char* names[] = {"ZINT_SUPPORT", "ZINT_HUB_URL"};
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : names)
        saved[name] = std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt;
    Sandbox folder;

    setenv("ZINT_SUPPORT", (folder.path / "second/").c_str(), 1);
    setenv("ZINT_HUB_URL", "http://127.0.0.1:9", 1);
    EngineOptions moved = EngineOptions::fromEnvironment(folder.path / "res");
    EXPECT_EQ(moved.service, "Quorvel.test");
    EXPECT_EQ(moved.hubURL, "http://127.0.0.1:9");
    EXPECT_EQ(moved.resources, folder.path / "res");
    EXPECT_EQ(moved.preferences.filename().string().find("zint.test.second"), 0u) << moved.preferences;

    unsetenv("ZINT_SUPPORT");
    unsetenv("ZINT_HUB_URL");
    EngineOptions plain = EngineOptions::fromEnvironment(folder.path / "res");
    EXPECT_EQ(plain.service, "Quorvel");
    EXPECT_FALSE(plain.hubURL);
    EXPECT_EQ(plain.preferences.filename().string().find("Quorvel"), 0u) << plain.preferences;

    for (const auto& [name, value] : saved)
        if (value) setenv(name.c_str(), value->c_str(), 1);
}

std::size_t openDescriptors() {
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}));
}

// A receiver that runs for a long time holds no socket of a batch that ended.
TEST_F(Pair, DescriptorsStayFlatOverManyReceivedBatches) {
    receiver->set("acceptAll", true);
    auto batch = [&] {
        // Announced again each time: under a sanitizer the run outlasts a peer's listing.
        sender->heard(announcement(receiver->identity().id(), receiver->port(), "Receiver"), "127.0.0.1");
        std::string id = send("t");
        ended(sender, id);
        runUntil([&] { return receiver->snapshot()["transfers"].empty(); });
    };
    for (int i = 0; i < 5; ++i) batch();
    std::size_t before = openDescriptors();
    // A low limit, as on a small system: a descriptor kept per batch would
    // run out long before the end and stop every later transfer.
    rlimit saved{};
    ::getrlimit(RLIMIT_NOFILE, &saved);
    rlimit low = saved;
    low.rlim_cur = before + 64;
    ::setrlimit(RLIMIT_NOFILE, &low);
    for (int i = 0; i < 300 && !HasFailure(); ++i) batch();
    EXPECT_LE(openDescriptors(), before + 4);
    batch();
    EXPECT_EQ(sender->snapshot()["history"][0]["status"], "done");
    ::setrlimit(RLIMIT_NOFILE, &saved);
}

// A TCP connection to 127.0.0.1:`port` made from the loopback address `source`.
int connectFrom(const std::string& source, std::uint16_t port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    ::inet_pton(AF_INET, source.c_str(), &address.sin_addr);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "bind";
    address.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &address.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) ADD_FAILURE() << "connect";
    return fd;
}

// Whether the other end has closed `fd` (a read returns end of stream or an error).
bool closedByPeer(int fd) {
    pollfd entry{fd, POLLIN, 0};
    if (::poll(&entry, 1, 0) <= 0) return false;
    char byte;
    return ::recv(fd, &byte, 1, MSG_DONTWAIT) <= 0;
}

// One host opens a hundred connections and trickles bytes into them: it gets
// a few, for a bounded time, and another device's transfer goes through.
TEST_F(Pair, TricklingConnectionsFromOneHostAreBoundedAndCutOff) {
    receiver->set("acceptAll", true);
    std::vector<int> hostile;
    for (int i = 0; i < 100; ++i) {
        hostile.push_back(connectFrom("127.0.0.2", receiver->port()));
        ::send(hostile.back(), "Z", 1, MSG_NOSIGNAL);
    }
    auto open = [&] { return std::count_if(hostile.begin(), hostile.end(), [](int fd) { return !closedByPeer(fd); }); };
    runUntil([&] { return open() <= static_cast<long>(Admission::maxPerAddress); }, 2000);
    EXPECT_LE(open(), static_cast<long>(Admission::maxPerAddress));

    EXPECT_EQ(ended(sender, send("привет"))["status"], "done");

    // A byte every 200 ms extends nothing: the whole handshake has its limit.
    bool allClosed = runUntil(
        [&] {
            for (int fd : hostile) ::send(fd, "I", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
            runUntil([] { return false; }, 200);
            return open() == 0;
        },
        5000);
    EXPECT_TRUE(allClosed);
    for (int fd : hostile) ::close(fd);
}

// A connection that only records whether it was closed.
struct Held : ByteStream {
    bool closed = false;
    Bytes read(size_t) override { return {}; }
    void write(ByteView) override {}
    void close() override { closed = true; }
    std::int64_t chunk() const override { return 1; }
};

// Places run short: what has done least makes room, fairly between
// addresses and proven devices first; finished handshakes are never pushed out.
TEST(Admission, TheConnectionThatHasDoneLeastMakesRoom) {
    auto admission = std::make_shared<Admission>();
    struct One {
        std::shared_ptr<Held> stream = std::make_shared<Held>();
        std::shared_ptr<Admission::Ticket> ticket;
    };
    std::vector<One> held;
    auto admit = [&](const std::string& address) {
        One one;
        one.ticket = Admission::admit(admission, address, one.stream);
        held.push_back(one);
        return one;
    };
    // One address beyond its share pushes out its own oldest.
    for (std::size_t i = 0; i < Admission::maxPerAddress; ++i) admit("10.0.0.1");
    EXPECT_TRUE(admit("10.0.0.1").ticket);
    EXPECT_TRUE(held[0].stream->closed);
    EXPECT_EQ(admission->served(), Admission::maxPerAddress);
    // Eight addresses hold every place.
    for (int a = 2; admission->served() < Admission::maxConnections; ++a)
        for (std::size_t i = 0; i < Admission::maxPerAddress; ++i) admit("10.0.0." + std::to_string(a));
    auto closedCount = [&] {
        return std::count_if(held.begin(), held.end(), [](const One& one) { return one.stream->closed; });
    };
    EXPECT_EQ(closedCount(), 1);
    // A newcomer from elsewhere gets in; the crowd cannot take the place back.
    One real = admit("10.0.1.1");
    EXPECT_TRUE(real.ticket);
    EXPECT_EQ(closedCount(), 2);
    EXPECT_FALSE(admit("10.0.0.1").ticket) << "an address that gave way does not push back";
    real.ticket->spoke();
    // A proven device comes first, whatever it holds already.
    admission->setProven({"10.0.2.1"});
    for (int i = 0; i < 3; ++i) EXPECT_TRUE(admit("10.0.2.1").ticket);
    EXPECT_FALSE(real.stream->closed) << "a finished handshake is never pushed out";
    held.clear();
    real.ticket.reset();
    EXPECT_EQ(admission->served(), 0u);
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
    sender->add({secret});
    runUntil([&] { return !sender->snapshot()["files"].empty(); });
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
    sender->add({folder});
    runUntil([&] { return !sender->snapshot()["files"].empty(); });
    const auto listed = sender->snapshot()["files"][0]["size"].get<std::int64_t>();
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    std::ofstream(folder / "b.txt") << "second, added later";
    Json entry = ended(sender, send());
    EXPECT_EQ(entry["status"], "done");
    const auto sent = entry["total"].get<std::int64_t>();
    EXPECT_GT(sent, listed);
    EXPECT_EQ(static_cast<std::int64_t>(std::filesystem::file_size(receiver.received() / "Album.zip")), sent);
}

TEST(Scratch, FoldersOfEndedRunsAreRemovedAndThoseOfRunningOnesKept) {
    Sandbox temporary;
    auto ended = temporary.path / "quorvel-scratch-ended";
    auto running = temporary.path / "quorvel-scratch-running";
    auto other = temporary.path / "unrelated";
    for (const auto& folder : {ended, running, other}) {
        std::filesystem::create_directories(folder / "sub");
        std::ofstream(folder / ".lock") << "";
    }
    int held = ::open((running / ".lock").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    Scratch::removeAbandoned(temporary.path);
    EXPECT_FALSE(std::filesystem::exists(ended));
    EXPECT_TRUE(std::filesystem::exists(running / "sub"));
    EXPECT_TRUE(std::filesystem::exists(other / "sub"));
    ::close(held);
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

// Announcements with ever new device ids list at most a bounded number of
// devices; the newest stay.
TEST(Engine, ThePeerTableIsBounded) {
    TestEngine engine;
    for (int i = 0; i < 1000; ++i) {
        char id[17];
        std::snprintf(id, sizeof id, "%016x", i);
        engine->heard(announcement(id, 53531, "Устройство " + std::to_string(i)), "10.0.0.2");
    }
    Json peers = engine->snapshot()["peers"];
    EXPECT_EQ(peers.size(), 256u);
    bool newest =
        std::any_of(peers.begin(), peers.end(), [](const Json& peer) { return peer["name"] == "Устройство 999"; });
    EXPECT_TRUE(newest);
}

}  // namespace
