/*
 * Takes BatchRecords through its life: batches are marked with a state, placed files are
 * remembered under a batch's key and a file's index, and the whole is saved and loaded into a
 * second object. Then it is overfilled twice, once by the number of batches and once by bytes.
 */
#include <gtest/gtest.h>

#include "engine/BatchRecords.h"

namespace {

// The records outlast any one batch, yet stay bounded however many batches
// and files come, oldest going first; they can be written out and read back.
TEST(BatchRecords, LastForTheRunWithinTheirBoundsAndSurviveSaving) {
    BatchRecords records;
    records.mark("first", BatchRecords::State::accepted);
    records.remember("first", 0, Placed{{"a.txt", "/x/a.txt"}, 3, 7});
    records.mark("first", BatchRecords::State::complete);
    records.mark("gone", BatchRecords::State::cancelled);
    EXPECT_TRUE(records.accepted("first"));
    EXPECT_TRUE(records.complete("first"));
    EXPECT_FALSE(records.accepted("gone"));
    EXPECT_TRUE(records.cancelled("gone"));
    // Files are kept only for a batch that was marked before; for another key the call leaves
    // nothing behind.
    records.remember("unknown", 0, Placed{{"b", "/b"}});
    EXPECT_FALSE(records.saved("unknown", 0));

    BatchRecords copy;
    copy.load(records.save());
    EXPECT_EQ(copy.save(), records.save());
    EXPECT_EQ(copy.saved("first", 0), (Placed{{"a.txt", "/x/a.txt"}, 3, 7}));
    // The bare number and the unknown state are not taken as accepted batches, while k2 is
    // accepted even though its files are no list.
    copy.load(
        Json::array({Json(5), {{"key", "k"}, {"state", "odd"}}, {{"key", "k2"}, {"state", "accepted"}, {"files", 3}}}));
    EXPECT_TRUE(copy.accepted("k2"));
    EXPECT_FALSE(copy.accepted("k"));

    for (std::size_t i = 0; i < BatchRecords::maxBatches + 10; ++i)
        records.mark("batch " + std::to_string(i), BatchRecords::State::accepted);
    EXPECT_EQ(records.size(), BatchRecords::maxBatches);
    EXPECT_FALSE(records.accepted("first")) << "the oldest went first";
    EXPECT_TRUE(records.accepted("batch " + std::to_string(BatchRecords::maxBatches + 9)));

    const std::string path(4000, 'p');
    // The paths alone add up to more than maxBytes, so the other batches have to go. The key must
    // be one marked above and still held, which needs a maxBatches over 3990.
    for (std::size_t i = 0; i < BatchRecords::maxBytes / 4000 + 100; ++i)
        records.remember("batch 4000", i, Placed{{"name", path}});
    EXPECT_LE(records.bytes(), BatchRecords::maxBytes);
    EXPECT_TRUE(records.saved("batch 4000", 0)) << "the batch being added to stays";
    EXPECT_EQ(records.size(), 1u);
}

}  // namespace
