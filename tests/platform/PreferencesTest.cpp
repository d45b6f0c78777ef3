/*
 * Checks that Preferences keeps its values in a file that a later store can read, and that it
 * recovers from a file it cannot use. Each test writes through one store and reads through a new
 * one over the same path, so values held only in memory cannot satisfy the checks. The second test
 * runs the same recovery steps over a table of damaged files.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <functional>

#include "platform/Preferences.h"
#include "support/Sandbox.h"

namespace {

void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(Preferences, WritesThroughAtomicallyAndPrivately) {
    Sandbox folder;
    auto file = folder.path / "config" / "suite.json";
    {
        // The config folder does not exist yet, so the store has to make it before its file can be
        // written. The block ends this store's life before the file is inspected.
        Preferences store(file);
        store.registerDefaults({{"visible", true}});
        EXPECT_TRUE(store.boolean("visible"));
        store.set("visible", false);
        store.set("name", "Кухня");
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    // The mask keeps the permission bits alone; 0600 lets the owner read and write and gives
    // others nothing.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    Preferences again(file);
    // The saved false must win over the registered true, while accent, which was never saved,
    // comes from the defaults.
    again.registerDefaults({{"visible", true}, {"accent", "#4f6bed"}});
    EXPECT_FALSE(again.boolean("visible"));
    EXPECT_EQ(again.string("name"), "Кухня");
    EXPECT_EQ(again.string("accent"), "#4f6bed");
    again.remove("name");
    EXPECT_TRUE(Preferences(file).value("name").is_null());
    // No temporary file is left beside the store.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(file.parent_path()), {}), 1);
}

// A settings file that cannot be ours is kept aside for the user, and the
// program starts from the defaults instead of failing at every start.
TEST(Preferences, AnUnreadableFileIsSetAsideAndTheStoreStartsEmpty) {
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
    };
    // Each entry makes its own kind of bad file at the given path. The deeply nested one is
    // complete, well-formed JSON, so its depth is the only thing that can make the store refuse
    // it.
    const Case cases[] = {
        {"unfinished", [](const auto& file) { write(file, "{\"name\": \"x\""); }},
        {"not an object", [](const auto& file) { write(file, "[1, 2]"); }},
        {"not text", [](const auto& file) { write(file, "\xff\xfe"); }},
        {"empty", [](const auto& file) { write(file, ""); }},
        {"a folder", [](const auto& file) { std::filesystem::create_directories(file / "inner"); }},
        {"nested 100 000 deep",
         [](const auto& file) {
             write(file, "{\"name\":" + std::string(100000, '[') + std::string(100000, ']') + "}");
         }},
    };
    for (const Case& c : cases) {
        Sandbox folder;
        auto file = folder.path / "s.json";
        c.make(file);
        Preferences store(file);
        EXPECT_TRUE(store.value("name").is_null()) << c.name;
        // An assertion that stops the test, because the lines below dereference the optional.
        ASSERT_TRUE(store.setAside()) << c.name;
        EXPECT_TRUE(std::filesystem::exists(*store.setAside())) << c.name;
        // rfind with position 0 can match only at the start, so this tests for the prefix and
        // leaves the rest of the name open.
        EXPECT_EQ(store.setAside()->filename().string().rfind("s.json.broken-", 0), 0u) << c.name;
        store.set("name", "y");
        // The path must be usable again after the move, also where a folder stood there, and the
        // new file must load without being set aside in turn.
        Preferences again(file);
        EXPECT_EQ(again.string("name"), "y") << c.name;
        EXPECT_FALSE(again.setAside()) << c.name;
    }
    Sandbox folder;
    write(folder.path / "s.json", "{\"name\":[[[1]]]}");
    EXPECT_FALSE(Preferences(folder.path / "s.json").setAside()) << "ordinary nesting is fine";
}

}  // namespace
