// Devices nearby as the Engine lists them: announcements, order, typed
// addresses, the bound on the list.
#include "Pair.h"

namespace {

using namespace std::chrono_literals;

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

// A host announces another device's id with its own address: nothing is
// offered to it, and sends to the real device keep going where it proved itself.
TEST(Peers, AnImpostorsAnnouncementGetsNoOffer) {
    TestEngine sender, receiver, impostor([](EngineOptions&options) { options.askLimit = 5s; });
    for (TestEngine* engine : {&sender, &receiver, &impostor}) (*engine)->start();
    receiver->set("acceptAll", true);
    const std::string id = receiver->identity().id();
    auto sendText = [&](const std::string& text) {
        sender->send(id, text);
        Json transfers = sender->snapshot()["transfers"];
        return transfers.empty() ? std::string() : transfers[0]["id"].get<std::string>();
    };
    auto offered = [&] {
        return impostor->snapshot().contains("incoming") || !impostor->snapshot()["history"].empty();
    };

    // Known only from a forged announcement: the send proves the address first.
    sender->heard(announcement(id, impostor->port(), "Receiver"), "127.0.0.1");
    std::string job = sendText("раз");
    runUntil([&] { return offered(); }, 3000);
    EXPECT_FALSE(offered()) << "an offer went to an address that never proved the id";
    sender->cancel(job);

    // The real device proves itself; a forged announcement does not move it.
    sender->heard(announcement(id, receiver->port(), "Receiver"), "127.0.0.1");
    Pair::ended(sender, sendText("два"));
    for (int i = 0; i < 3; ++i) {
        sender->heard(announcement(id, impostor->port(), "Receiver"), "127.0.0.1");
        Json done = Pair::ended(sender, sendText("три"));
        EXPECT_EQ(done["status"], "done");
    }
    EXPECT_FALSE(offered());
}

}  // namespace
