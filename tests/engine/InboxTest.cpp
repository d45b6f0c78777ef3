/*
 * Checks how the Inbox holds incoming offers and the batches that grow out of them. An offer is
 * listed, shown oldest first, and leaves by being taken or unlisted; an accepted batch gets a job
 * by started, which lasts until end. The job is bound to the batch's key and to the cancel flag of
 * the connection now serving it. Records of finished batches live in the Core, which outlasts the
 * Inbox.
 */
#include <gtest/gtest.h>

#include "Fixture.h"
#include "engine/Core.h"
#include "engine/Inbox.h"
#include "engine/Limits.h"
#include "transfer/Transfer.h"

namespace {

using namespace std::chrono_literals;

// The inbox works on core, so core is declared first and destroyed last. The inbox sits behind a
// pointer so that a test can end it early.
struct InboxTest : ::testing::Test {
    Sandbox folder;
    Core core{folder.path / "settings.json", Core::Waits{1s, 1s, 1s},
              Identity{Crypto::PrivateKey::generate(), "Я", "linux"}};
    std::unique_ptr<Inbox> inbox = std::make_unique<Inbox>(core);

    // Without an id of its own, an offer gets the device's name and a running number, so several
    // offers from one device stay distinct.
    static std::shared_ptr<Inbox::Pending> offerFrom(const std::string& device, const std::string& id = "") {
        auto pending = std::make_shared<Inbox::Pending>();
        pending->id = id.empty() ? device + std::to_string(++serial) : id;
        pending->offer.from = {device, "Телефон " + device, "android"};
        return pending;
    }
    // Two files of 100 and 50 bytes. The key is what ties a resumed connection to its earlier
    // batch.
    static Offer batch(const std::string& key) {
        Offer offer;
        offer.from = {"phone", "Телефон", "android"};
        offer.key = key;
        offer.code = "0427";
        offer.files = {{"a.jpg", 100, 0}, {"b.jpg", 50, 0}};
        return offer;
    }
    static inline int serial = 0;
};

TEST_F(InboxTest, OffersWaitingAreCappedAndSharedByAddress) {
    std::shared_ptr<Inbox::Pending> gaveWay;
    for (std::size_t i = 0; i < Limits::maxPending; ++i) {
        // The first three offers share device "a" and the rest come from devices of their own, all
        // at one address. The "d4" expected below is the last one listed, so the test relies on
        // maxPending being 5.
        auto pending = offerFrom(i < 3 ? "a" : "d" + std::to_string(i));
        pending->address = "10.0.0.1";
        EXPECT_TRUE(inbox->list(pending, gaveWay)) << "one device may fill the list";
    }
    // A new device at the crowding address gains nothing: places are shared by address, not by the
    // device id the sender states.
    auto same = offerFrom("e");
    same->address = "10.0.0.1";
    EXPECT_FALSE(inbox->list(same, gaveWay)) << "the whole list is full";
    auto newcomer = offerFrom("newcomer");
    newcomer->address = "10.0.0.2";
    EXPECT_TRUE(inbox->list(newcomer, gaveWay)) << "another address gets a place";
    ASSERT_NE(gaveWay, nullptr);
    EXPECT_EQ(gaveWay->offer.from.id, "d4") << "the crowding address's newest gave way";
    auto first = inbox->first();
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->offer.from.id, "a") << "the oldest is shown";
}

// One machine that gives itself an address per offer still holds the share
// of one machine: a newcomer from another machine gets a place, and the
// machine's next address does not.
TEST_F(InboxTest, SeveralAddressesOfOneMachineShareItsPlaces) {
    std::shared_ptr<Inbox::Pending> gaveWay;
    for (std::size_t i = 0; i < Limits::maxPending; ++i) {
        auto pending = offerFrom("throwaway" + std::to_string(i));
        pending->address = "10.0.0." + std::to_string(100 + i);
        pending->host = "02:00:00:00:00:0a";
        ASSERT_TRUE(inbox->list(pending, gaveWay));
    }
    auto real = offerFrom("phone");
    real->address = "10.0.0.7";
    real->host = "02:00:00:00:00:0b";
    EXPECT_TRUE(inbox->list(real, gaveWay)) << "the crowding machine makes room";
    ASSERT_NE(gaveWay, nullptr);
    EXPECT_EQ(gaveWay->offer.from.id, "throwaway4");
    // The newcomer took the freed place, so the list is full again, and the crowding machine may
    // not push anyone out.
    auto again = offerFrom("throwaway5");
    again->address = "10.0.0.110";
    again->host = "02:00:00:00:00:0a";
    EXPECT_FALSE(inbox->list(again, gaveWay)) << "a new address of the same machine";
}

TEST_F(InboxTest, AnAnsweredOfferLeavesTheListAndCannotBeAnsweredTwice) {
    auto pending = offerFrom("a", "offer-1");
    std::shared_ptr<Inbox::Pending> gaveWay;
    ASSERT_TRUE(inbox->list(pending, gaveWay));
    EXPECT_EQ(inbox->take("unknown"), nullptr);
    // take() finds the offer by id and removes it in one step, so of two answers to the same offer
    // only the first gets it.
    EXPECT_EQ(inbox->take("offer-1"), pending);
    EXPECT_EQ(inbox->take("offer-1"), nullptr);
    EXPECT_EQ(inbox->first(), nullptr);
    // A withdrawn offer makes room for another from the same device.
    auto again = offerFrom("a");
    ASSERT_TRUE(inbox->list(again, gaveWay));
    // The result tells whether the offer was still listed.
    EXPECT_TRUE(inbox->unlist(again));
    EXPECT_FALSE(inbox->unlist(again));
    EXPECT_EQ(inbox->first(), nullptr);
}

TEST_F(InboxTest, AResumedBatchKeepsItsJobAndStopsTheConnectionItReplaces) {
    auto older = std::make_shared<CancelFlag>();
    // The second value tells whether the job is new; a batch already running under the same key
    // gives its existing job and false.
    auto [job, fresh] = inbox->started(batch("k"), older, Link::wired);
    ASSERT_TRUE(fresh);
    EXPECT_EQ(job->direction, Direction::incoming);
    EXPECT_EQ(job->status, JobStatus::active);
    EXPECT_EQ(job->total, 150);
    EXPECT_EQ(job->count, 2);
    EXPECT_EQ(job->title, "a.jpg");
    EXPECT_EQ(job->link, Link::wired);
    EXPECT_EQ(inbox->current("k", older), job);

    // Puts the job in the state of a batch waiting for its sender; the next started() must make it
    // active again.
    job->status = JobStatus::waiting;
    auto newer = std::make_shared<CancelFlag>();
    auto [again, second] = inbox->started(batch("k"), newer, Link::wired);
    EXPECT_FALSE(second);
    EXPECT_EQ(again, job);
    EXPECT_EQ(job->status, JobStatus::active);
    EXPECT_TRUE(older->cancelled());
    EXPECT_FALSE(newer->cancelled());
    // current() wants both the key and the flag of the serving connection, so the replaced one can
    // no longer touch the job it shares with its successor.
    EXPECT_EQ(inbox->current("k", older), nullptr) << "the replaced connection reports too late";
    EXPECT_EQ(inbox->current("k", newer), job);
}

TEST_F(InboxTest, AnEndedBatchLetsItsJobGoAndKeepsItsRecords) {
    auto flag = std::make_shared<CancelFlag>();
    auto [job, fresh] = inbox->started(batch("k"), flag, Link::wifi);
    {
        // core.batches is used under core.lock, here and below; the block gives the lock back
        // before the inbox is called again.
        std::lock_guard guard(core.lock);
        core.batches.mark("k", BatchRecords::State::accepted);
        core.batches.remember("k", 0, Placed{{"a.jpg", "/x/a.jpg"}});
    }
    EXPECT_EQ(inbox->end("k"), job);
    EXPECT_EQ(inbox->job("k"), nullptr);
    // The job is handed out by the first end() only, so a batch cannot be ended twice.
    EXPECT_EQ(inbox->end("k"), nullptr);
    std::lock_guard guard(core.lock);
    EXPECT_TRUE(core.batches.accepted("k")) << "a finished batch offered again is not asked again";
    EXPECT_TRUE(core.batches.saved("k", 0));
}

// The part files a sweep must leave alone: those of every batch running or
// waiting for its sender, and no longer those of a batch that ended.
TEST_F(InboxTest, ThePartsOfARunningBatchAreKeptFromSweepsUntilItEnds) {
    const Offer one = batch("k");
    Offer other = batch("m");
    // Another key and another file, so that the part names of the two batches can be told apart
    // after one has ended.
    other.files = {{"c.jpg", 7, 3}};
    inbox->started(one, std::make_shared<CancelFlag>(), Link::wifi);
    inbox->started(other, std::make_shared<CancelFlag>(), Link::wifi);
    std::unordered_set<std::string> expected;
    for (const Offer& offer : {one, other})
        for (const std::string& part : Transfer::partNames(offer)) expected.insert(part);
    EXPECT_EQ(inbox->parts(), expected);
    inbox->end("k");
    const std::vector<std::string> left = Transfer::partNames(other);
    EXPECT_EQ(inbox->parts(), std::unordered_set<std::string>(left.begin(), left.end()));
}

TEST_F(InboxTest, GoingAwayReleasesWaitingConnectionsAndStopsRunningBatches) {
    auto pending = offerFrom("a");
    std::shared_ptr<Inbox::Pending> gaveWay;
    ASSERT_TRUE(inbox->list(pending, gaveWay));
    auto flag = std::make_shared<CancelFlag>();
    inbox->started(batch("k"), flag, Link::wifi);
    // Destroys the inbox while an offer waits and a batch runs; core and the pointers held here
    // live on and show what the destructor did.
    inbox.reset();
    // The semaphore was released, so a connection blocked on the answer wakes up. accepted is
    // still false, and it therefore reads the answer as a refusal.
    EXPECT_TRUE(pending->answer.try_acquire());
    EXPECT_FALSE(pending->accepted);
    EXPECT_TRUE(flag->cancelled());
}

}  // namespace
