/*
 * Checks the words and views through which job states leave the engine and come back. The first
 * test pairs enum values with their words and, for status, phase and link, converts in both
 * directions; the second compares link ranks. The last two cover JobView: one fills a Job, takes
 * its snapshot and compares the view read from it with the job's own, the other feeds read
 * hand-written JSON, both unusable and partly usable. The tests share no state, and none needs a
 * running engine.
 */
#include <gtest/gtest.h>

#include "engine/Job.h"
#include "engine/States.h"

namespace {

// Every state read back from its word is the state it came from, and the
// words are the page's: a renamed word breaks the page and the stored history.
TEST(States, EachStateIsSpelledAsThePageReadsItAndReadsBack) {
    const std::vector<std::pair<JobStatus, std::string>> statuses = {{JobStatus::waiting, "waiting"},
                                                                     {JobStatus::active, "active"},
                                                                     {JobStatus::done, "done"},
                                                                     {JobStatus::error, "error"},
                                                                     {JobStatus::cancelled, "cancelled"}};
    for (const auto& [status, word] : statuses) {
        EXPECT_EQ(States::word(status), word);
        // A word that is not recognised gives an empty result, so a spelling missing from the
        // parser fails here and the word is printed with the failure.
        EXPECT_EQ(States::jobStatus(word), status) << word;
    }
    const std::vector<std::pair<JobPhase, std::string>> phases = {{JobPhase::connecting, "connecting"},
                                                                  {JobPhase::asking, "asking"},
                                                                  {JobPhase::reconnecting, "reconnecting"},
                                                                  {JobPhase::sending, "sending"}};
    for (const auto& [phase, word] : phases) {
        EXPECT_EQ(States::word(phase), word);
        EXPECT_EQ(States::jobPhase(word), phase) << word;
    }
    const std::vector<std::pair<Link, std::string>> links = {{Link::cable, "cable"},
                                                             {Link::wired, "wired"},
                                                             {Link::wifi, "wifi"},
                                                             {Link::manual, "manual"},
                                                             {Link::bluetooth, "bluetooth"}};
    for (const auto& [link, word] : links) {
        EXPECT_EQ(States::word(link), word);
        EXPECT_EQ(States::link(word), link) << word;
    }
    // Directions and dial states are checked in one direction only, from value to word.
    EXPECT_EQ(States::word(Direction::incoming), "in");
    EXPECT_EQ(States::word(Direction::outgoing), "out");
    EXPECT_EQ(States::word(DialState::trying), "trying");
    EXPECT_EQ(States::word(DialState::failed), "failed");
    EXPECT_EQ(States::word(DialState::found), "found");
    // Matching is exact: the empty string, a capitalised "Done" and plausible synonyms all give no
    // value instead of falling back to a default.
    for (const char* stranger : {"", "Done", "finished", "usb"}) {
        EXPECT_FALSE(States::jobStatus(stranger)) << stranger;
        EXPECT_FALSE(States::link(stranger)) << stranger;
    }
}

TEST(States, LinksRankCableOverWiredOverWifiOverTypedOverBluetooth) {
    // Listed from best to worst, and a higher rank is better. Comparing neighbours is enough,
    // since a strict order carries over: cable above wired and wired above wifi puts cable above
    // wifi.
    const std::vector<Link> best = {Link::cable, Link::wired, Link::wifi, Link::manual, Link::bluetooth};
    for (std::size_t i = 1; i < best.size(); ++i)
        EXPECT_GT(States::rank(best[i - 1]), States::rank(best[i])) << States::word(best[i - 1]);
}

// What the command line and the notifications read of a job is what the
// page gets: the view read from the snapshot equals the job's own view.
TEST(States, AJobsViewReadFromItsSnapshotIsItsOwnView) {
    // The numbers differ from one another, so a snapshot that swapped two of them, such as total
    // 300 and done 120, would fail the comparison.
    Job job(Direction::incoming);
    job.peer = "Pixel";
    job.title = "фото.jpg";
    job.count = 3;
    job.total = 300;
    job.done = 120;
    // Appears in the view as from.
    job.resumedFrom = 40;
    job.speed = 2.5e6;
    job.stalled = true;
    job.status = JobStatus::active;
    job.phase = JobPhase::asking;
    job.code = "0427";
    job.error = "нет";
    // Each pair is a name and a path; the view keeps just the paths, /x/a and /x/b.
    job.saved = {{"a", "/x/a"}, {"b", "/x/b"}};
    job.message = "привет";
    std::optional<JobView> read = JobView::read(job.snapshot());
    ASSERT_TRUE(read);
    const JobView own = job.view();
    EXPECT_EQ(read->id, own.id);
    EXPECT_EQ(read->direction, own.direction);
    EXPECT_EQ(read->status, own.status);
    EXPECT_EQ(read->phase, own.phase);
    EXPECT_EQ(read->peer, own.peer);
    EXPECT_EQ(read->title, own.title);
    EXPECT_EQ(read->count, own.count);
    EXPECT_EQ(read->total, own.total);
    EXPECT_EQ(read->done, own.done);
    EXPECT_EQ(read->from, own.from);
    EXPECT_EQ(read->speed, own.speed);
    EXPECT_EQ(read->stalled, own.stalled);
    EXPECT_EQ(read->error, own.error);
    EXPECT_EQ(read->code, own.code);
    EXPECT_EQ(read->text, own.text);
    EXPECT_EQ(read->saved, own.saved);
    // The comparisons above would also pass if both views lost the same field, so these two check
    // the job's own view against known values.
    EXPECT_TRUE(own.text);
    EXPECT_EQ(own.saved, (std::vector<std::string>{"/x/a", "/x/b"}));
}

// History entries come from a file the user may have edited.
TEST(States, AnEntryWithoutAKnownStatusOrDirectionIsNoJob) {
    EXPECT_FALSE(JobView::read(Json::array()));
    EXPECT_FALSE(JobView::read({{"dir", "in"}, {"status", "finished"}}));
    EXPECT_FALSE(JobView::read({{"dir", "sideways"}, {"status", "done"}}));
    EXPECT_FALSE(JobView::read({{"dir", 1}, {"status", "done"}}));
    // Only status and direction are required. A peer of the wrong type reads as empty, and the
    // number in saved is skipped while the path beside it is kept.
    std::optional<JobView> bare =
        JobView::read({{"dir", "out"}, {"status", "done"}, {"peer", 5}, {"saved", {1, "/a"}}});
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->peer, "");
    EXPECT_EQ(bare->saved, std::vector<std::string>{"/a"});
}

}  // namespace
