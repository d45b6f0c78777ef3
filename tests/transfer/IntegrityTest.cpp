// What keeps received files whole when connections overlap or the parts
// folder holds something planted there.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "Support.h"
#include "transfer/PartHold.h"

namespace {

constexpr size_t mebibyte = 1 << 20;

// A receiving connection whose first progress report blocks until released:
// a slow disk, with the next frame already in hand and more read ahead.
struct Stalled {
    std::promise<void> reported;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<int> reports = 0;

    Transfer::Progress progress() {
        return [this](std::int64_t, std::int64_t, const std::string&) {
            if (reports++ == 0) {
                reported.set_value();
                released.wait();
            }
        };
    }
};

struct IntegrityTest : ::testing::Test {
    Sandbox dir;
    TestReceiver receiver{dir.path};
    Bytes file = pattern(8 * mebibyte, 42);
    Json files = Json::array({fileEntry("video.bin", static_cast<std::int64_t>(file.size()), 1700000000)});

    // Streams the file from `from` on, then ends it; returns whether the receiver acknowledged.
    bool sendRest(ScriptedSender& sender, size_t from) {
        for (size_t at = from; at < file.size(); at += mebibyte)
            sender.data(0, ByteView(file).subspan(at, std::min(mebibyte, file.size() - at)));
        sender.end(0);
        return sender.done();
    }
    fs::path part(const ScriptedSender& sender) const {
        return receiver.partsFolder() / Transfer::partName(sender.me.id(), "video.bin", file.size(), 1700000000);
    }
};

// The older connection of a batch is cancelled (a newer one took it over)
// while it still holds frames; the newer one must not start on the part file
// until the older has let go, and the older must write nothing after the cancel.
TEST_F(IntegrityTest, AResumedBatchWaitsForItsOlderConnectionWhichWritesNothingMore) {
    Stalled stall;
    auto oldFlag = std::make_shared<CancelFlag>();
    ScriptedSender old(receiver, stall.progress(), oldFlag);
    old.offer(files);
    ASSERT_TRUE(old.answer());
    std::thread pump([&] { old.tryTo([&] { sendRest(old, 0); }); });
    stall.reported.get_future().wait();  // the first mebibyte is on disk, the second in hand

    ScriptedSender newer(receiver);
    newer.me = old.me;
    newer.offer(files);
    auto accept = std::async(std::launch::async, [&] { return newer.answer(); });
    EXPECT_EQ(accept.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout)
        << "the newer connection started while the older one still writes";

    oldFlag->cancel();
    stall.release.set_value();
    std::optional<Json> answer = accept.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["offsets"], Json::array({mebibyte}));
    EXPECT_EQ(fs::file_size(part(old)), mebibyte) << "the cancelled connection kept writing";
    EXPECT_TRUE(sendRest(newer, mebibyte));
    pump.join();
    auto received = newer.result.get();
    ASSERT_TRUE(received);
    EXPECT_EQ(readFile(received->saved.at(0).location), file);
}

// Two batches offering the same file at once share its part name: the second
// waits until the first has committed, then receives its own whole copy.
TEST_F(IntegrityTest, TheSameFileInTwoBatchesAtOnceArrivesWholeTwice) {
    Stalled stall;
    ScriptedSender first(receiver, stall.progress());
    first.offer(files, false, "FIRST");
    ASSERT_TRUE(first.answer());
    std::thread pump([&] { EXPECT_TRUE(sendRest(first, 0)); });
    stall.reported.get_future().wait();

    ScriptedSender second(receiver);
    second.me = first.me;
    second.offer(files, false, "SECOND");
    auto accept = std::async(std::launch::async, [&] { return second.answer(); });
    EXPECT_EQ(accept.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    stall.release.set_value();
    pump.join();
    std::optional<Json> answer = accept.get();
    ASSERT_TRUE(answer);
    EXPECT_EQ((*answer)["offsets"], Json::array({0}));
    EXPECT_TRUE(sendRest(second, 0));

    auto one = first.result.get();
    auto two = second.result.get();
    ASSERT_TRUE(one && two);
    EXPECT_NE(one->saved.at(0).location, two->saved.at(0).location);
    EXPECT_EQ(readFile(one->saved.at(0).location), file);
    EXPECT_EQ(readFile(two->saved.at(0).location), file);
}

// The file names of a hold's paths: what follows the folder.
std::string nameIn(const std::vector<std::string>& paths, std::size_t index) {
    return std::filesystem::path(paths.at(index)).filename().string();
}

Transfer::PartHold hold(const std::vector<std::string>& paths, std::chrono::milliseconds wait) {
    return Transfer::PartHold(
        paths, [&](std::size_t index) { return nameIn(paths, index); }, wait);
}

TEST(PartHold, TakesAllOrNothingAndNamesTheFileItWaitedFor) {
    std::vector<std::string> a{"/p/one", "/p/two"};
    auto held = std::make_unique<Transfer::PartHold>(a, [&](std::size_t index) { return nameIn(a, index); });
    std::string error = errorOf([] { hold({"/p/three", "/p/two"}, std::chrono::milliseconds(50)); });
    EXPECT_EQ(error, "Файл «two» уже принимается по другому соединению");
    // Nothing of the failed set stayed held: "three" is free.
    Transfer::PartHold three = hold({"/p/three"}, std::chrono::milliseconds(0));
    auto later = std::async(std::launch::async, [] {
        hold({"/p/one"}, std::chrono::seconds(10));
        return true;
    });
    held.reset();
    EXPECT_TRUE(later.get());
}

TEST(PartHold, APathGivenTwiceIsHeldUntilTheHoldEnds) {
    std::optional<Transfer::PartHold> twice;
    twice.emplace(std::vector<std::string>{"/p/same", "/p/same"}, [](std::size_t) { return "same"; });
    EXPECT_FALSE(errorOf([] { hold({"/p/same"}, std::chrono::milliseconds(0)); }).empty());
    twice.reset();
    Transfer::PartHold again = hold({"/p/same"}, std::chrono::milliseconds(0));
    EXPECT_FALSE(errorOf([] { hold({"/p/same"}, std::chrono::milliseconds(0)); }).empty());
}

// A shared save folder: somebody plants a link under the part name that the
// next offer will use. The transfer must neither write through it nor move it.
TEST_F(IntegrityTest, APlantedLinkInThePartsFolderIsNeverFollowed) {
    for (std::string kind : {"symbolic", "hard"}) {
        Sandbox other;
        TestReceiver target(other.path);
        ScriptedSender sender(target);
        fs::path victim = other.path / "victim.txt";
        writeFile(victim, Bytes{'a', 'b', 'c'});
        fs::create_directories(target.partsFolder());
        fs::path planted = target.partsFolder() / Transfer::partName(sender.me.id(), "note.txt", 7, 0);
        if (kind == "symbolic") fs::create_symlink(victim, planted);
        else fs::create_hard_link(victim, planted);

        sender.offer(Json::array({fileEntry("note.txt", 7)}));
        auto accept = sender.answer();
        ASSERT_TRUE(accept);
        EXPECT_EQ((*accept)["offsets"], Json::array({0})) << kind;
        sender.data(0, Bytes{'1', '2', '3', '4', '5', '6', '7'});
        sender.end(0);
        EXPECT_TRUE(sender.done());
        auto received = sender.result.get();
        ASSERT_TRUE(received);

        EXPECT_EQ(readFile(victim), (Bytes{'a', 'b', 'c'})) << kind;
        fs::path saved = received->saved.at(0).location;
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(saved))) << kind;
        EXPECT_EQ(readFile(saved), (Bytes{'1', '2', '3', '4', '5', '6', '7'})) << kind;
        EXPECT_EQ(fs::hard_link_count(victim), 1u) << kind;
    }
}

// A batch id accepted once counts only for that very offer: the same sender
// reusing it for other files or a text is asked again and resumes nothing.
TEST_F(IntegrityTest, AReusedBatchIdIsANewOffer) {
    ScriptedSender photo(receiver);
    photo.offer(Json::array({fileEntry("photo.jpg", 3)}));
    ASSERT_TRUE(photo.answer());
    photo.data(0, Bytes{1, 2, 3});
    photo.end(0);
    ASSERT_TRUE(photo.done());
    ASSERT_TRUE(photo.result.get());
    ASSERT_EQ(receiver.asks, 1);

    ScriptedSender text(receiver);
    text.me = photo.me;
    text.offer(Json::array({fileEntry("photo.jpg", 3)}), true);
    auto accept = text.answer();
    EXPECT_EQ(receiver.asks, 2);
    ASSERT_TRUE(accept);
    EXPECT_EQ((*accept)["offsets"], Json::array({0}));
    text.tryTo([&] { text.end(0); });
    EXPECT_EQ(text.receiverError(), "Файл получен не полностью");
}

}  // namespace
