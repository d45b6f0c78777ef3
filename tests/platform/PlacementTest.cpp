/*
 * Checks how Placement gives a finished part file its final name in a target folder, and how that
 * name is found again. Every test builds real files in a Sandbox, so the results rest on actual
 * hard links, symbolic links and directory entries. Placer::link is called repeatedly on one
 * Placer where the counter it keeps between calls matters. Placement::linkedAs is then asked to
 * match sources with names in the target, including names that link did not make.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <system_error>

#include "platform/Placement.h"
#include "support/Sandbox.h"

namespace {

void write(const std::filesystem::path& path, const std::string& text) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Placement, CountsUpAndNeverReplaces) {
    Sandbox folder;
    Placement::Placer placer;
    auto target = folder.path / "out";
    std::filesystem::create_directories(target);
    struct Case {
        std::string name;
        std::vector<std::string> expected;
    };
    // The counter goes before the last extension only, so a second archive.tar.gz becomes
    // "archive.tar 2.gz", while a name without an extension gets it at the end.
    for (const Case& c : std::vector<Case>{{"report.pdf", {"report.pdf", "report 2.pdf", "report 3.pdf"}},
                                           {"notes", {"notes", "notes 2"}},
                                           {"archive.tar.gz", {"archive.tar.gz", "archive.tar 2.gz"}}}) {
        for (size_t i = 0; i < c.expected.size(); ++i) {
            auto part = folder.path / ("part" + std::to_string(i));
            // The text differs for each part, so reading the placed file back shows that this part
            // was linked and not an earlier one. part0 is reused for the next name and still
            // shares its data with the file placed before, so writing it changes that file too;
            // the checks must therefore follow each link at once.
            write(part, c.name + std::to_string(i));
            auto placed = placer.link(part, target, c.name);
            EXPECT_EQ(placed, target / c.expected[i]);
            EXPECT_EQ(read(placed), c.name + std::to_string(i));
            EXPECT_TRUE(std::filesystem::equivalent(part, placed))
                << "the part stays, as a second name, until recorded";
        }
    }
    // A dangling link, as another program might leave it, is taken too.
    std::filesystem::create_symlink(folder.path / "nowhere", target / "link.txt");
    // A check that follows links would report link.txt as absent, though its directory entry still
    // occupies the name.
    write(folder.path / "p", "data");
    EXPECT_EQ(placer.link(folder.path / "p", target, "link.txt"), target / "link 2.txt");
}

// Many files of one name: each is placed where the last one stopped rather
// than after trying every taken name again; a freed plain name is reused.
TEST(Placement, GoesOnFromTheCounterItReached) {
    Sandbox folder;
    auto target = folder.path / "out";
    std::filesystem::create_directories(target);
    Placement::Placer placer;
    // Places the same source again under the same wanted name and returns just the name it got.
    auto place = [&] {
        write(folder.path / "part", "x");
        return placer.link(folder.path / "part", target, "a.txt").filename().string();
    };
    EXPECT_EQ(place(), "a.txt");
    EXPECT_EQ(place(), "a 2.txt");
    EXPECT_EQ(place(), "a 3.txt");
    std::filesystem::remove(target / "a 2.txt");
    // The counter had reached 3, so the search goes on at 4 and the gap at 2 stays open.
    EXPECT_EQ(place(), "a 4.txt");
    std::filesystem::remove(target / "a.txt");
    // The plain name is tried before the counter, and taking it does not reset the counter: the
    // next file gets 5.
    EXPECT_EQ(place(), "a.txt");
    EXPECT_EQ(place(), "a 5.txt");
}

// A source is found by the file itself, whatever name its twin took, and
// only in the folder asked about; a source with no second name has no twin.
TEST(Placement, ASourceFindsTheNameItWasLinkedAs) {
    Sandbox folder;
    auto target = folder.path / "out";
    std::filesystem::create_directories(target);
    Placement::Placer placer;
    write(target / "a.txt", "taken");
    write(folder.path / "one", "1");
    write(folder.path / "two", "2");
    // Holds the same text as "one", so a comparison by content would wrongly give it a twin.
    write(folder.path / "alone", "1");
    write(folder.path / "elsewhere", "3");
    // The wanted name is already taken by other data, so the twin cannot be found by looking for
    // a.txt.
    auto placed = placer.link(folder.path / "one", target, "a.txt");
    std::filesystem::create_hard_link(folder.path / "two", target / "renamed by hand");
    // This source does have a second name, but outside the target, so a link count above one is
    // not enough to report a twin.
    std::filesystem::create_hard_link(folder.path / "elsewhere", folder.path / "elsewhere 2");
    auto found = Placement::linkedAs({folder.path / "one", folder.path / "two", folder.path / "alone",
                                      folder.path / "elsewhere", folder.path / "missing"},
                                     target);
    // There is one result for each source, in the order given, and a missing source gives an empty
    // result instead of an exception. The size is asserted first because the lines below index
    // into it.
    ASSERT_EQ(found.size(), 5u);
    EXPECT_EQ(found[0], placed);
    EXPECT_EQ(found[1], target / "renamed by hand");
    EXPECT_FALSE(found[2]);
    EXPECT_FALSE(found[3]);
    EXPECT_FALSE(found[4]);
}

TEST(Placement, FailureLeavesThePartFile) {
    Sandbox folder;
    write(folder.path / "part", "x");
    EXPECT_THROW(Placement::Placer().link(folder.path / "part", folder.path / "missing", "a"), std::system_error);
    EXPECT_TRUE(std::filesystem::exists(folder.path / "part"));
}

}  // namespace
