// What the receiving side does with offers as its user meant: a finished
// batch is not taken twice, a cancelled one stays cancelled, every refusal
// nobody answered is told, and one batch is one history entry.
#include <algorithm>
#include <fstream>
#include <future>

#include "Fixture.h"
#include "ScriptedPeer.h"
#include "transfer/Transfer.h"

namespace {

using namespace std::chrono_literals;

Json announcement(const std::string& id, std::uint16_t port) {
    return {{"zint", 1}, {"id", id}, {"name", "Receiver"}, {"platform", "android"}, {"port", port}};
}

template <typename T>
bool ready(std::future<T>& outcome, int milliseconds = 10000) {
    runUntil([&] { return outcome.wait_for(0s) == std::future_status::ready; }, milliseconds);
    return outcome.wait_for(0s) == std::future_status::ready;
}

void pause(int milliseconds) {
    runUntil([] { return false; }, milliseconds);
}

bool answerNextOffer(TestEngine& receiver, bool accept, bool trust = false) {
    Json state;
    if (!runUntil([&] { return (state = receiver->snapshot()).contains("incoming"); })) return false;
    receiver->answer(state["incoming"]["id"], accept, trust);
    return true;
}

std::vector<std::string> savedNames(const TestEngine& engine) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(engine.received()))
        if (entry.path().filename() != ".zint-parts") names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// A sender that never saw the acknowledgement offers the batch again, at
// once and long after the batch ended: it is neither asked again nor stored
// twice, and the offsets say every file is there.
TEST(Incoming, AFinishedBatchOfferedAgainIsNeitherAskedNorStoredTwice) {
    TestEngine receiver;
    receiver->start();
    ScriptedPeer peer;
    auto first = peer.offer(receiver->port(), false, {{"f1.bin", "12345"}, {"f2.bin", "678"}});
    ASSERT_TRUE(answerNextOffer(receiver, true));
    ASSERT_TRUE(ready(first));
    EXPECT_EQ(first.get(), "ack");
    ASSERT_TRUE(runUntil([&] { return receiver->snapshot()["history"].size() == 1; }));

    Json files =
        Json::array({{{"name", "f1.bin"}, {"size", 5}, {"mtime", 0}}, {{"name", "f2.bin"}, {"size", 3}, {"mtime", 0}}});
    // At once, and after longer than a broken batch waits for its sender.
    for (int wait : {0, 600}) {
        pause(wait);
        auto again = std::async(std::launch::async, [&]() -> std::pair<Json, bool> {
            PeerConnection connection(receiver->port());
            connection.offer(peer.me, "B", files);
            std::optional<Json> accepted = connection.answer();
            if (!accepted) return {Json(), false};
            connection.end(0);
            connection.end(1);
            return {(*accepted)["offsets"], connection.done()};
        });
        ASSERT_TRUE(ready(again)) << "asked again";
        EXPECT_FALSE(receiver->snapshot().contains("incoming"));
        auto [offsets, acknowledged] = again.get();
        EXPECT_EQ(offsets, Json::array({5, 3})) << wait;
        EXPECT_TRUE(acknowledged);
    }
    pause(300);
    EXPECT_EQ(savedNames(receiver), (std::vector<std::string>{"f1.bin", "f2.bin"}));
    Json state = receiver->snapshot();
    EXPECT_EQ(state["history"].size(), 1u) << state["history"].dump();
    EXPECT_TRUE(state["transfers"].empty());
}

// What a peer app sees when the user here cancels its batch: the frame that
// refuses the batch, on the link it still streams over (it reads it when its
// writes fail or after its done), and the same batch offered again on a new
// connection is refused without being asked or listed.
TEST(Incoming, ACancelledBatchIsRefusedOnTheOpenLinkAndWhenOfferedAgain) {
    TestEngine receiver;
    receiver->start();
    receiver->set("acceptAll", true);
    ScriptedPeer peer;
    constexpr std::int64_t size = 256 << 20;
    const Json files = Json::array({{{"name", "big.bin"}, {"size", size}, {"mtime", 0}}});
    auto streaming = std::async(std::launch::async, [&]() -> std::string {
        PeerConnection link(receiver->port());
        link.offer(peer.me, "C", files);
        if (!link.answer()) return "no accept";
        Bytes chunk(1 << 20, 7);
        try {
            for (std::int64_t sent = 0; sent < size; sent += static_cast<std::int64_t>(chunk.size()))
                link.data(0, chunk);
            return "all sent";
        } catch (const std::exception&) {
        }
        try {
            return link.channel.receive().frame == Frame::reject ? "reject" : "another frame";
        } catch (const std::exception& error) {
            return error.what();
        }
    });
    Json transfers;
    ASSERT_TRUE(runUntil([&] {
        transfers = receiver->snapshot()["transfers"];
        return !transfers.empty() && transfers[0]["done"].get<std::int64_t>() > 0;
    }));
    receiver->cancel(transfers[0]["id"]);
    ASSERT_TRUE(ready(streaming));
    EXPECT_EQ(streaming.get(), "reject");

    auto again = std::async(std::launch::async, [&] {
        PeerConnection link(receiver->port());
        link.offer(peer.me, "C", files);
        return link.answer().has_value();
    });
    ASSERT_TRUE(ready(again));
    EXPECT_FALSE(again.get());
    Json state = receiver->snapshot();
    EXPECT_FALSE(state.contains("incoming"));
    EXPECT_TRUE(state["transfers"].empty());
    ASSERT_EQ(state["history"].size(), 1u);
    EXPECT_EQ(state["history"][0]["status"], "cancelled");
}

struct IncomingPair : ::testing::Test {
    TestEngine sender;
    TestEngine receiver;
    void SetUp() override {
        sender->start();
        receiver->start();
        sender->heard(announcement(receiver->identity().id(), receiver->port()), "127.0.0.1");
    }
    static Json ended(TestEngine& engine, const std::string& id, int milliseconds = 10000) {
        Json found;
        runUntil(
            [&] {
                const Json history = engine->snapshot()["history"];
                for (const Json& entry : history)
                    if (entry["id"] == id) found = entry;
                return !found.is_null();
            },
            milliseconds);
        if (found.is_null()) ADD_FAILURE() << id << " still running: " << engine->snapshot().dump();
        return found;
    }
    // Starts sending a large file and waits until its bytes arrive.
    std::pair<std::string, std::string> sendLarge() {
        auto big = sender.folder.path / "big.bin";
        std::filesystem::resize_file((std::ofstream(big), big), 400 << 20);
        sender->add({big});
        runUntil([&] { return !sender->snapshot()["files"].empty(); });
        sender->send(receiver->identity().id(), std::nullopt);
        std::string job = sender->snapshot()["transfers"][0]["id"];
        Json incoming;
        runUntil([&] {
            Json transfers = receiver->snapshot()["transfers"];
            return !transfers.empty() && (incoming = transfers[0])["done"].get<std::int64_t>() > 0;
        });
        return {job, incoming.is_null() ? std::string() : incoming["id"].get<std::string>()};
    }
};

// The receiver cancels a batch from a device it accepts without asking: the
// sender's next attempt is refused, in words that say what happened, and the
// receiver neither resumes it nor shows it again.
TEST_F(IncomingPair, AReceiversCancelSticks) {
    receiver->set("acceptAll", true);
    auto [job, incoming] = sendLarge();
    ASSERT_FALSE(incoming.empty());
    receiver->cancel(incoming);
    Json mine = ended(sender, job, 15000);
    EXPECT_EQ(mine["status"], "error");
    EXPECT_EQ(mine["error"], "Получатель отменил приём");
    Json state = receiver->snapshot();
    EXPECT_TRUE(state["transfers"].empty());
    EXPECT_FALSE(state.contains("incoming"));
    ASSERT_EQ(state["history"].size(), 1u);
    EXPECT_EQ(state["history"][0]["status"], "cancelled");
    pause(1500);
    EXPECT_TRUE(savedNames(receiver).empty()) << "the batch was resumed and finished";
    EXPECT_TRUE(receiver->snapshot()["transfers"].empty());
}

}  // namespace

namespace {

// A device's name, announced or proven, is shown without the characters that
// would make it read as something else.
TEST(Incoming, DeviceNamesAreShownWithoutHiddenControls) {
    TestEngine receiver([](EngineOptions& options) { options.askLimit = 5s; });
    receiver->start();
    receiver->heard({{"zint", 1}, {"id", "0123456789abcdef"}, {"name", "Teл\u202Eфон\u0085\u2066"}, {"port", 53531}},
                    "127.0.0.1");
    Json peers = receiver->snapshot()["peers"];
    ASSERT_EQ(peers.size(), 1u);
    EXPECT_EQ(peers[0]["name"], "Teлфон");

    ScriptedPeer peer;
    peer.me.name = "Bob\u202Egnp.exe\u009B";
    auto offer = peer.offer(receiver->port(), false, {{"rtl\u202Etxt.exe", "x"}});
    Json state;
    ASSERT_TRUE(runUntil([&] { return (state = receiver->snapshot()).contains("incoming"); }));
    EXPECT_EQ(state["incoming"]["peer"], "Bobgnp.exe");
    EXPECT_EQ(state["incoming"]["files"][0]["name"], "rtltxt.exe");
    receiver->answer(state["incoming"]["id"], false, false);
    ready(offer);
}

}  // namespace

namespace {

std::string within(std::future<std::string>& outcome, int milliseconds) {
    runUntil([&] { return outcome.wait_for(0s) == std::future_status::ready; }, milliseconds);
    return outcome.wait_for(0s) == std::future_status::ready ? outcome.get() : "still running";
}

std::vector<std::string> refusals(TestEngine& receiver) {
    std::vector<std::string> said;
    const Json history = receiver->snapshot()["history"];
    for (const Json& entry : history)
        if (entry.value("refused", false)) said.push_back(entry["error"]);
    return said;
}

// One device may have several offers waiting; a host making up identities
// cannot crowd out another host's offer; every offer refused without the
// user's answer is told in the history.
TEST(Incoming, WaitingOffersAreSharedByAddressAndEveryRefusalIsTold) {
    TestEngine receiver([](EngineOptions& options) { options.askLimit = 20s; });
    receiver->start();
    ScriptedPeer phone;
    phone.source = "127.0.0.2";
    std::vector<std::future<std::string>> waiting;
    for (int i = 0; i < 3; ++i)
        waiting.push_back(phone.offer(receiver->port(), false, {{"a.txt", "a"}}, "P" + std::to_string(i)));
    for (auto& offer : waiting) EXPECT_EQ(within(offer, 500), "still running") << "a device's third offer waits too";
    for (Json state; (state = receiver->snapshot()).contains("incoming");)
        receiver->answer(state["incoming"]["id"], false, false);
    EXPECT_TRUE(refusals(receiver).empty()) << "the user answered those";

    // Three throwaway identities from one host fill every place.
    std::vector<ScriptedPeer> throwaway(3);
    std::vector<std::future<std::string>> hostile;
    for (int i = 0; i < 5; ++i) {
        throwaway[i % 3].source = "127.0.0.3";
        hostile.push_back(throwaway[i % 3].offer(receiver->port(), false, {{"h.txt", "h"}}, "H" + std::to_string(i)));
        ASSERT_EQ(within(hostile.back(), 300), "still running");
    }
    ScriptedPeer real;
    real.source = "127.0.0.4";
    auto fair = real.offer(receiver->port(), false, {{"real.txt", "r"}}, "R");
    EXPECT_EQ(within(fair, 500), "still running") << "another host's offer is shown";
    EXPECT_EQ(within(hostile.back(), 3000), "reject") << "the crowding host's newest gave way";
    EXPECT_EQ(refusals(receiver),
              (std::vector<std::string>{"Снято: с адреса 127.0.0.3 ждут ответа слишком много предложений"}));
    auto more = throwaway[0].offer(receiver->port(), false, {{"h.txt", "h"}}, "H9");
    EXPECT_EQ(within(more, 3000), "reject");
    ASSERT_FALSE(refusals(receiver).empty());
    EXPECT_EQ(refusals(receiver).front(), "Не показано: ответа уже ждут 5 предложений");
    for (int i = 0; i < 20; ++i)
        (void)within(*std::make_unique<std::future<std::string>>(
                         throwaway[1].offer(receiver->port(), false, {{"h.txt", "h"}}, "F" + std::to_string(i))),
                     3000);
    EXPECT_EQ(refusals(receiver).size(), 10u) << "refusals do not push the rest of the history out";

    // The user's answer to the real offer still counts.
    Json state;
    ASSERT_TRUE(runUntil([&] {
        state = receiver->snapshot();
        if (state.contains("incoming") && state["incoming"]["files"][0]["name"] == "real.txt") return true;
        if (state.contains("incoming")) receiver->answer(state["incoming"]["id"], false, false);
        return false;
    }));
    receiver->answer(state["incoming"]["id"], true, false);
    EXPECT_EQ(within(fair, 3000), "ack");
}

// An offer nobody answers in time is declined, and the history says so.
TEST(Incoming, AnUnansweredOfferIsToldInTheHistory) {
    TestEngine receiver;
    receiver->start();
    ScriptedPeer peer;
    auto offer = peer.offer(receiver->port(), false, {{"a.txt", "a"}});
    EXPECT_EQ(within(offer, 5000), "reject");
    ASSERT_TRUE(runUntil([&] { return !refusals(receiver).empty(); }));
    EXPECT_EQ(refusals(receiver), (std::vector<std::string>{"Нет ответа за 1 с: предложение отклонено"}));
}

}  // namespace

namespace {

// More files than one offer may carry arrive whole, as one job that ends done.
TEST_F(IncomingPair, ASelectionLargerThanOneOfferArrivesWholeAsOneJob) {
    receiver->set("acceptAll", true);
    auto many = sender.folder.path / "many";
    std::filesystem::create_directories(many);
    std::vector<std::filesystem::path> chosen;
    for (std::size_t i = 0; i < Transfer::maxFiles + 7; ++i) {
        chosen.push_back(many / ("f" + std::to_string(i) + ".txt"));
        std::ofstream(chosen.back()) << i;
    }
    sender->add(chosen);
    ASSERT_TRUE(runUntil([&] { return sender->snapshot()["files"].size() == chosen.size(); }, 30000));
    sender->send(receiver->identity().id(), std::nullopt);
    std::string job = sender->snapshot()["transfers"][0]["id"];
    Json done = ended(sender, job, 60000);
    EXPECT_EQ(done["status"], "done") << done.dump();
    EXPECT_EQ(done["count"], chosen.size());
    EXPECT_EQ(sender->snapshot()["history"].size(), 1u);
    EXPECT_EQ(savedNames(receiver).size(), chosen.size());
}

}  // namespace
