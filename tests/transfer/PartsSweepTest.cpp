/*
 * Runs sweepParts over folders of files with set ages and checks which ones go and which stay. The
 * make helper writes a file and then moves its times back, so no test has to wait. One test relies
 * on the default limits for age, the next passes its own limits to bring out the size rule, and
 * the returned Swept is checked against the files on disk.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Support.h"
#include "transfer/PartHold.h"
#include "transfer/PartsSweep.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const std::string oldPart = ".zint-000000000000000000000001.part";
const std::string middlePart = ".zint-000000000000000000000002.part";
const std::string newPart = ".zint-000000000000000000000003.part.1";

// A file of `size` bytes last written `age` ago.
void make(const fs::path& path, std::size_t size, std::chrono::seconds age) {
    // The file is written first, because writing sets the modification time to now and would undo
    // the age given below.
    writeFile(path, pattern(size, 1));
    auto when = std::chrono::duration_cast<std::chrono::seconds>((Clock::now() - age).time_since_epoch()).count();
    struct timespec times[2] = {{when, 0}, {when, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

TEST(PartsSweep, OnlyPartNamesCount) {
    for (std::string name : {oldPart, newPart, std::string(".zint-abcdefabcdef0123456789ab.part.12")})
        EXPECT_TRUE(Transfer::isPartName(name)) << name;
    // The refused names differ from a part name in one point or more: capital hex digits, too few
    // digits, a dot with no number after it, or something other than digits after the suffix.
    const std::string base = ".zint-000000000000000000000001.part";
    for (std::string name : {std::string(".zint-ABCDEF000000000000000000.part"), std::string(".zint-00.part"),
                             base + ".", base + "s", base + ".1a", std::string("photo.jpg"), std::string("")})
        EXPECT_FALSE(Transfer::isPartName(name)) << name;
}

// Stale parts go; fresh ones, what is not a part, a part a connection holds
// or one the caller keeps, and a link under a part's name all stay.
TEST(PartsSweep, PartsNobodyWroteToForDaysGo) {
    Sandbox dir;
    fs::path parts = dir.path / ".zint-parts";
    fs::create_directories(parts);
    // The ages of 73 and 71 hours lie on either side of the default age limit. The middle part is
    // also too old, and stays only because it is in the list of kept names.
    make(parts / oldPart, 1000, 73h);
    make(parts / middlePart, 10, 73h);
    make(parts / newPart, 1000, 71h);
    make(parts / "notes.txt", 10, 1000h);
    const std::string held = ".zint-00000000000000000000000a.part";
    make(parts / held, 10, 1000h);
    const std::string linked = ".zint-00000000000000000000000b.part";
    // The target is 1000 hours old, so a sweep that judged age through the link would find it
    // stale.
    make(dir.path / "elsewhere", 10, 1000h);
    fs::create_symlink(dir.path / "elsewhere", parts / linked);

    // The hold must outlive the sweep and use the key built by folderKey, or the sweep would not
    // recognise the part as held.
    Transfer::PartHold connection({Transfer::PartHold::folderKey(parts) + held}, [&](std::size_t) { return held; });
    Transfer::Swept swept = Transfer::sweepParts(parts, {middlePart});
    EXPECT_EQ(swept.removed, 1u);
    EXPECT_EQ(swept.freed, 1000);
    EXPECT_FALSE(fs::exists(parts / oldPart));
    for (const std::string& stays : {middlePart, newPart, std::string("notes.txt"), held, linked})
        EXPECT_TRUE(fs::exists(fs::symlink_status(parts / stays))) << stays;
    EXPECT_TRUE(fs::exists(dir.path / "elsewhere"));
    // Counts the new, the middle and the held part; notes.txt and the link are not in the sum.
    EXPECT_EQ(swept.left, 1000 + 10 + 10);
}

// Over the limit the oldest parts go first, skipping the ones kept, until
// the rest fits.
TEST(PartsSweep, AFullFolderLosesItsOldestPartsFirst) {
    Sandbox dir;
    make(dir.path / oldPart, 100, 3h);
    make(dir.path / middlePart, 100, 2h);
    make(dir.path / newPart, 100, 1h);
    // At 300 bytes with room for 150, removing the oldest leaves 200, still too much, and removing
    // the next leaves 100. No file is near 72 hours, so only size decides.
    Transfer::Swept swept = Transfer::sweepParts(dir.path, {}, Clock::now(), {72h, 150});
    EXPECT_EQ(swept.removed, 2u);
    EXPECT_TRUE(fs::exists(dir.path / newPart));
    EXPECT_EQ(swept.left, 100);

    make(dir.path / oldPart, 100, 3h);
    make(dir.path / middlePart, 100, 2h);
    // The newest part is still there from the first sweep, so the total is 300 again. With the
    // oldest kept, the middle and then the newest go.
    swept = Transfer::sweepParts(dir.path, {oldPart}, Clock::now(), {72h, 150});
    EXPECT_EQ(swept.removed, 2u);
    EXPECT_TRUE(fs::exists(dir.path / oldPart)) << "a kept part goes for no limit";
    EXPECT_EQ(swept.left, 100);
}

TEST(PartsSweep, AMissingFolderIsNothingToDo) {
    Sandbox dir;
    Transfer::Swept swept = Transfer::sweepParts(dir.path / "none", {});
    EXPECT_EQ(swept.removed, 0u);
    // The sweep must not create the folder it was asked to clear.
    EXPECT_FALSE(fs::exists(dir.path / "none"));
}

}  // namespace
