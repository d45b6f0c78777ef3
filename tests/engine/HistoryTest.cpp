/*
 * Checks the History of transfers together with the two places it is kept: entries go to the
 * preferences under "history", and long texts go to the messages folder. Adding, forgetting and
 * loading must keep both in step, so that a text goes when its entry does. The tests look at the
 * stored form as well as at what History returns.
 */
#include <gtest/gtest.h>

#include "Fixture.h"
#include "engine/History.h"
#include "engine/Limits.h"

namespace {

Json entry(const std::string& id) { return {{"id", id}, {"dir", "in"}, {"status", "done"}, {"title", id}}; }

// The folder comes first because the other two members are built from its path.
struct HistoryTest : ::testing::Test {
    Sandbox folder;
    Preferences defaults{folder.path / "settings.json"};
    std::filesystem::path messages = folder.path / "messages";
};

TEST_F(HistoryTest, TheNewestComeFirstAndTheOldestGoWithTheirTexts) {
    History history(defaults, messages);
    // One character more than a preview holds, so the full text has to be kept outside the entry.
    const std::string longText(Messages::previewCharacters + 1, 'x');
    history.add(entry("first"), longText);
    EXPECT_EQ(history.text("first"), longText);
    // With "first" already there, this makes one entry more than the limit, so exactly that one is
    // pushed out.
    for (std::size_t i = 0; i < Limits::historyLimit; ++i) history.add(entry("e" + std::to_string(i)), std::nullopt);
    ASSERT_EQ(history.entries().size(), Limits::historyLimit);
    EXPECT_EQ(stringAt(history.entries().front(), "id"), "e" + std::to_string(Limits::historyLimit - 1));
    EXPECT_EQ(history.find("first"), nullptr);
    EXPECT_EQ(history.text("first"), std::nullopt);
    EXPECT_TRUE(std::filesystem::is_empty(messages)) << "the text left with its entry";
    EXPECT_EQ(defaults.value("history").size(), Limits::historyLimit) << "stored as it changes";
}

TEST_F(HistoryTest, StoredEntriesComeBackAndWhatIsNoEntryIsLeftOut) {
    {
        // This History ends with the block; the one made below can know the entries only from what
        // was stored.
        History history(defaults, messages);
        history.add(entry("a"), std::string(Messages::previewCharacters + 10, 'y'));
        history.add(entry("b"), std::nullopt);
    }
    Json stored = defaults.value("history");
    stored.push_back("not an entry");
    stored.push_back(5);
    defaults.set("history", stored);
    History again(defaults, messages);
    again.load();
    // Four elements were stored; the string and the number are dropped without spoiling the two
    // real entries.
    ASSERT_EQ(again.entries().size(), 2u);
    EXPECT_EQ(again.text("a"), std::string(Messages::previewCharacters + 10, 'y'));
    EXPECT_NE(again.find("b"), nullptr);
}

TEST_F(HistoryTest, AnEarlierVersionsInlineTextIsMovedAsideOnLoad) {
    // The whole text sits in the entry, at twice the preview's length. load() moves it out and
    // also writes the shortened entry back to the preferences.
    Json old = entry("t");
    old["text"] = std::string(Messages::previewCharacters * 2, 'z');
    defaults.set("history", Json::array({old}));
    History history(defaults, messages);
    history.load();
    EXPECT_EQ(history.text("t"), std::string(Messages::previewCharacters * 2, 'z'));
    EXPECT_EQ(booleanAt(defaults.value("history")[0], "textCut"), true) << "stored in today's form";
}

TEST_F(HistoryTest, OneEntryOrAllAreForgotten) {
    History history(defaults, messages);
    for (const char* id : {"a", "b", "c"}) history.add(entry(id), std::nullopt);
    history.forget(std::string("b"));
    EXPECT_EQ(history.find("b"), nullptr);
    EXPECT_EQ(history.entries().size(), 2u);
    // No id means all entries, so an absent id must not be passed where one entry is meant.
    history.forget(std::nullopt);
    EXPECT_TRUE(history.entries().empty());
    EXPECT_TRUE(defaults.value("history").empty());
}

}  // namespace
