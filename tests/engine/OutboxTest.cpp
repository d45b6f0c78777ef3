/*
 * Runs the steps that turn paths into a send, using real files in a folder made for each test.
 * Outbox::examine looks at the paths and returns the items it can send, along with one problem
 * text. Passing that result to added puts it in the selection, and chosen then packs the selection
 * into a title, files and sources. An add started with a callback stays pending until its result
 * has been handed to added. The last test covers text, which becomes a file before it is sent.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "Fixture.h"
#include "engine/Outbox.h"

namespace {

void write(const std::filesystem::path& path, const std::string& bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

TEST(Outbox, ItemsAreLookedAtInOrderFoldersAsArchivesAndTheUnsendableSaySo) {
    Sandbox folder;
    write(folder.path / "a.txt", "abc");
    write(folder.path / "tree" / "inner.txt", "hello");
    // A pipe exists but is neither a regular file nor a folder, so it tests a different refusal
    // from the missing gone.txt.
    ASSERT_EQ(::mkfifo((folder.path / "pipe").c_str(), 0600), 0);
    Outbox::Examined examined = Outbox::examine({folder.path / "a.txt", folder.path / "gone.txt", folder.path / "pipe",
                                                 folder.path / "tree/", folder.path / "a.txt"});
    // Five paths give three items because a.txt counts twice: examine keeps repeats, and it is
    // added that drops them.
    ASSERT_EQ(examined.items.size(), 3u) << "the missing file and the pipe are left out";
    EXPECT_EQ(examined.items[0].file.name, "a.txt");
    EXPECT_EQ(examined.items[0].file.size, 3);
    EXPECT_EQ(examined.items[1].file.name, "tree.zip") << "a trailing slash names the folder itself";
    EXPECT_EQ(examined.items[1].file.path, folder.path / "tree");
    // inner.txt alone holds 5 bytes, and the archive adds its own headers to that.
    EXPECT_GT(examined.items[1].file.size, 5);
    EXPECT_EQ(examined.problem, "Нет доступа к «pipe»");
}

TEST(Outbox, EverySpellingOfAPathNamesTheSameSource) {
    Sandbox folder;
    write(folder.path / "a.txt", "abc");
    write(folder.path / "tree" / "inner.txt", "hello");
    const std::string base = folder.path.string();
    const std::filesystem::path file = folder.path / "a.txt";
    const std::filesystem::path tree = folder.path / "tree";
    const std::vector<std::pair<std::string, std::filesystem::path>> cases = {
        {base + "/a.txt", file},
        {base + "/./a.txt", file},
        {base + "//a.txt", file},
        {base + "/tree/../a.txt", file},
        {base + "/tree/.", tree},
        {base + "/tree//", tree},
        {base + "/tree/inner.txt/..", tree},
    };
    for (const auto& [spelled, source] : cases) {
        Outbox::Examined examined = Outbox::examine({spelled});
        ASSERT_EQ(examined.items.size(), 1u) << spelled;
        EXPECT_EQ(examined.items[0].file.path, source) << spelled;
    }
}

TEST(Outbox, WhatWasLookedAtJoinsTheSelectionOnceAndASendCarriesIt) {
    Sandbox folder;
    Outbox outbox;
    std::vector<std::string> paths;
    // The <= makes sourcesKept + 1 files, one more than a send will list as sources.
    for (std::size_t i = 0; i <= Job::sourcesKept; ++i) {
        paths.push_back(folder.path / ("f" + std::to_string(i)));
        write(paths.back(), "x");
    }
    EXPECT_FALSE(outbox.chosen()) << "nothing chosen, nothing to send";
    Outbox::Examined few = Outbox::examine({paths[0], paths[1]});
    EXPECT_EQ(outbox.added(few), "");
    outbox.added(few);
    ASSERT_EQ(outbox.selection().entries().size(), 2u) << "a path is chosen once";
    std::optional<Outbox::Chosen> chosen = outbox.chosen();
    ASSERT_TRUE(chosen);
    EXPECT_EQ(chosen->title, "f0");
    EXPECT_EQ(chosen->files.size(), 2u);
    EXPECT_EQ(chosen->sources, (std::vector<std::filesystem::path>{paths[0], paths[1]}));

    // paths still contains f0 and f1, which are already chosen, so the total below is right only
    // if they are not added twice.
    outbox.added(Outbox::examine(paths));
    chosen = outbox.chosen();
    EXPECT_EQ(chosen->files.size(), Job::sourcesKept + 1);
    EXPECT_TRUE(chosen->sources.empty()) << "too many to keep for sending again";
}

TEST(Outbox, AnAddIsPendingUntilWhatItFoundIsAdded) {
    Sandbox folder;
    write(folder.path / "a", "1");
    Outbox outbox;
    std::promise<Outbox::Examined> found;
    ASSERT_TRUE(
        outbox.add({folder.path / "a"}, [&](Outbox::Examined examined) { found.set_value(std::move(examined)); }));
    EXPECT_TRUE(outbox.preparing());
    // get() waits until the callback has run, whichever thread runs it.
    Outbox::Examined examined = found.get_future().get();
    // Delivering the result does not end the pending state; only the added call below does.
    EXPECT_TRUE(outbox.preparing());
    outbox.added(examined);
    EXPECT_FALSE(outbox.preparing());
    EXPECT_EQ(outbox.selection().entries().size(), 1u);
}

TEST(Outbox, ATextGoesAsAPrivateFile) {
    std::shared_ptr<Scratch::File> file = Outbox::textFile("привет");
    ASSERT_TRUE(file);
    std::ifstream in(file->path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "привет");
    struct stat info {};
    ASSERT_EQ(::stat(file->path().c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

}  // namespace
