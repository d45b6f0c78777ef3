// The receiving side: offers answered, declined, left unanswered or given
// up, batches broken off, and batches from a peer that reuses or overlaps them.
#include <fstream>
#include <future>

#include "Pair.h"
#include "ScriptedPeer.h"
#include "platform/Crypto.h"
#include "transfer/Transfer.h"

namespace {

using namespace std::chrono_literals;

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

TEST_F(PatientPair, AnOfferDeclinedByTheUserIsNotTakenForOneLeftUnanswered) {
    send("привет");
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
TEST_F(PatientPair, AnOfferWhoseSenderGaveUpLeavesTheScreen) {
    std::string job = send("привет");
    ASSERT_TRUE(runUntil([&] { return receiver->snapshot().contains("incoming"); }));
    sender->cancel(job);
    auto cancelled = std::chrono::steady_clock::now();
    EXPECT_TRUE(runUntil([&] { return !receiver->snapshot().contains("incoming"); }, 5000));
    EXPECT_LT(std::chrono::steady_clock::now() - cancelled, std::chrono::seconds(3));
    EXPECT_TRUE(receiver->snapshot()["transfers"].empty());
}

// The user who sends stops on purpose: the receiver learns it at once and
// does not wait for a resumption, nor call it a lost connection.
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

// The same 4 MiB file offered in two batches at once by one device that
// accepts everything.
struct TwoBatchesOfOneFile : ::testing::Test {
    static constexpr size_t mebibyte = 1 << 20;
    TestEngine receiver;
    Identity phone{Crypto::PrivateKey::generate(), "Телефон", "android"};
    Bytes file = Bytes(4 * mebibyte);
    Json offered = Json::array({{{"name", "video.bin"}, {"size", file.size()}, {"mtime", 1700000000}}});

    void SetUp() override {
        receiver->start();
        receiver->set("acceptAll", true);
        for (size_t i = 0; i < file.size(); ++i) file[i] = static_cast<uint8_t>(i * 31 + i / 4093);
    }
    ByteView slice(size_t from, size_t count) const { return ByteView(file).subspan(from, count); }
    // Whether the part file of the batches reaches `size` bytes in time.
    bool partReaches(std::uintmax_t size) {
        std::filesystem::path part =
            receiver.received() / ".zint-parts" / Transfer::partName(phone.id(), "video.bin", file.size(), 1700000000);
        return runUntil([&] {
            std::error_code error;
            return std::filesystem::file_size(part, error) == size;
        });
    }
    // The rest of the file from 2 MiB on, and the end; whether it was acknowledged.
    bool finish(PeerConnection& connection) {
        auto rest = std::async(std::launch::async, [&] {
            for (size_t at = 2 * mebibyte; at < file.size(); at += mebibyte) connection.data(0, slice(at, mebibyte));
            connection.end(0);
            return connection.done();
        });
        runUntil([&] { return rest.wait_for(0s) == std::future_status::ready; });
        return rest.get();
    }
    // The bytes of the one file the last batch placed.
    std::optional<Bytes> committed() {
        Json history;
        runUntil([&] { return !(history = receiver->snapshot()["history"]).empty(); });
        if (history.empty() || history[0]["status"] != "done") return std::nullopt;
        std::vector<std::filesystem::path> placed = receiver->location(history[0]["id"]);
        if (placed.size() != 1) return std::nullopt;
        std::ifstream in(placed[0], std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
};

// The second connection cuts in and breaks off: the first batch must not
// commit a file with a hole where the second cut it short.
TEST_F(TwoBatchesOfOneFile, TheFirstIsCommittedWholeWhenTheSecondCutsIn) {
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
    ASSERT_TRUE(finish(*first));
    std::optional<Bytes> placed = committed();
    ASSERT_TRUE(placed.has_value()) << receiver->snapshot()["history"];
    EXPECT_TRUE(*placed == file) << "the committed file differs from the source";
    runUntil([&] { return secondRun.wait_for(0s) == std::future_status::ready; });
}

}  // namespace
