#include <fstream>
#include <thread>

#include "Fixture.h"
#include "transfer/Transfer.h"
#include "transport/TCPStream.h"

namespace {

using namespace std::chrono_literals;

Json state(TestEngine& engine) { return engine->snapshot(); }

Json announcement(const std::string& id, Json port, const std::string& name = "Телефон") {
    return {{"zint", 1}, {"id", id}, {"name", name}, {"platform", "android"}, {"port", port}};
}

TEST(Job, SpeedIsSmoothedAndResampledAtMostEveryFourTenths) {
    Job job(false);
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
    engine->connect("kitchen.local");
    EXPECT_EQ(state(engine)["notice"], "Нужен адрес вида 192.168.0.5");
    EXPECT_EQ(state(engine)["notice"], "");
    engine->send("nobody", std::nullopt);
    EXPECT_EQ(state(engine)["notice"], "Устройство пропало");
}

TEST(Engine, SelectionPacksFoldersAndSkipsWhatCannotBeRead) {
    TestEngine engine;
    auto source = engine.folder.path / "pick";
    std::filesystem::create_directories(source / "Photos");
    std::ofstream(source / "Photos" / "a.jpg") << "a";
    std::ofstream(source / "one.txt") << "hello";
    engine->add({source / "Photos", source / "one.txt", source / "one.txt", source / "missing"});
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
    Json ended(TestEngine& engine, const std::string& id) {
        Json found;
        runUntil([&] {
            Json state = engine->snapshot();
            for (const Json& entry : state["history"])
                if (entry["id"] == id) found = entry;
            return !found.is_null();
        });
        if (found.is_null()) ADD_FAILURE() << id << " still running: " << engine->snapshot().dump();
        return found;
    }
};

TEST_F(Pair, UnansweredOfferExpiresAndIsDeclined) {
    std::string job = send("привет");
    Json offer;
    runUntil([&] { return (offer = receiver->snapshot()).contains("incoming"); });
    EXPECT_EQ(offer["incoming"]["text"], true);
    Json result = ended(sender, job);
    EXPECT_EQ(result["error"], "Получатель отклонил");
    EXPECT_FALSE(receiver->snapshot().contains("incoming"));
    receiver->answer(offer["incoming"]["id"], true, true);  // too late: nothing happens
    EXPECT_TRUE(receiver->snapshot()["trusted"].empty());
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

TEST_F(Pair, BrokenBatchWaitsThenEndsWithTheLostMessage) {
    receiver->set("acceptAll", true);
    auto big = sender.folder.path / "big.bin";
    std::filesystem::resize_file((std::ofstream(big), big), 400 << 20);
    sender->add({big});
    runUntil([&] { return !sender->snapshot()["files"].empty(); });
    std::string job = send();
    runUntil([&] {
        Json transfers = receiver->snapshot()["transfers"];
        return !transfers.empty() && transfers[0]["done"].get<std::int64_t>() > 0;
    });
    sender->cancel(job);
    EXPECT_EQ(ended(sender, job)["status"], "cancelled");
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
    ended(sender, ids.back());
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

}  // namespace
