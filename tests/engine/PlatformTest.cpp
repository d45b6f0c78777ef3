/*
 * Tests the helpers beneath the engine: the settings store, the placing of finished files, text
 * cleaning, terminal output and detached threads. The file tests work on real files in temporary
 * folders and often open a second store on the same path, so they check what reached the disk and
 * not what one object remembers. One test goes through a whole engine to see that a broken
 * settings file reaches the user as a notice.
 */
#include <sys/stat.h>

#include <clocale>
#include <fstream>
#include <functional>
#include <future>
#include <memory>

#include "Fixture.h"
#include "platform/Placement.h"
#include "platform/Preferences.h"
#include "platform/Terminal.h"
#include "platform/Threads.h"
#include "platform/Unicode.h"

namespace {

void write(const std::filesystem::path& path, const std::string& text) {
    // An ofstream does not create folders, so without this a write into a new folder would fail
    // silently.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(Preferences, WritesThroughAtomicallyAndPrivately) {
    TempFolder folder;
    auto file = folder.path / "config" / "suite.json";
    {
        Preferences store(file);
        store.registerDefaults({{"visible", true}});
        EXPECT_TRUE(store.boolean("visible"));
        store.set("visible", false);
        store.set("name", "Кухня");
    }
    struct stat info {};
    ASSERT_EQ(::stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    Preferences again(file);
    // Defaults only fill gaps: the stored false for visible wins over the default true, while
    // accent was never stored and comes from the default.
    again.registerDefaults({{"visible", true}, {"accent", "#4f6bed"}});
    EXPECT_FALSE(again.boolean("visible"));
    EXPECT_EQ(again.string("name"), "Кухня");
    EXPECT_EQ(again.string("accent"), "#4f6bed");
    again.remove("name");
    // A fresh store reads the file while the other one is still open, so the removal must already
    // have been written.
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
    // The deeply nested case is well-formed JSON and is refused for its depth, since a recursive
    // reader could run out of stack on it. The folder case cannot be opened as a file at all.
    const Case cases[] = {
        {"unfinished", [](const auto& file) { write(file, "{\"name\": \"x\""); }},
        {"not an object", [](const auto& file) { write(file, "[1, 2]"); }},
        {"not text", [](const auto& file) { write(file, "\xff\xfe"); }},
        {"empty", [](const auto& file) { write(file, ""); }},
        {"a folder", [](const auto& file) { std::filesystem::create_directories(file / "inner"); }},
        {"nested 100 000 deep",
         [](const auto& file) { write(file, "{\"name\":" + std::string(100000, '[') + std::string(100000, ']') + "}"); }},
    };
    for (const Case& c : cases) {
        TempFolder folder;
        auto file = folder.path / "s.json";
        c.make(file);
        Preferences store(file);
        EXPECT_TRUE(store.value("name").is_null()) << c.name;
        ASSERT_TRUE(store.setAside()) << c.name;
        EXPECT_TRUE(std::filesystem::exists(*store.setAside())) << c.name;
        EXPECT_EQ(store.setAside()->filename().string().rfind("s.json.broken-", 0), 0u) << c.name;
        // The old file or folder has been moved away, so its name is free and the store can save
        // there again. The next store then finds nothing to set aside.
        store.set("name", "y");
        Preferences again(file);
        EXPECT_EQ(again.string("name"), "y") << c.name;
        EXPECT_FALSE(again.setAside()) << c.name;
    }
    TempFolder folder;
    write(folder.path / "s.json", "{\"name\":[[[1]]]}");
    EXPECT_FALSE(Preferences(folder.path / "s.json").setAside()) << "ordinary nesting is fine";
}

TEST(Engine, ABrokenSettingsFileIsReportedOnceAndTheDefaultsUsed) {
    // The text stops in the middle of a value, so it does not parse.
    TestEngine engine([](EngineOptions& options) { write(options.preferences, "{\"autoTrusted\": fals"); });
    Json state = engine->snapshot();
    EXPECT_NE(state["notice"].get<std::string>().find("Файл настроек не читался"), std::string::npos) << state["notice"];
    // The snapshot above already took the notice; a notice is handed out once.
    EXPECT_EQ(engine->snapshot()["notice"], "");
}

TEST(Placement, CountsUpAndNeverReplaces) {
    TempFolder folder;
    Placement::Placer placer;
    auto target = folder.path / "out";
    std::filesystem::create_directories(target);
    struct Case {
        std::string name;
        std::vector<std::string> expected;
    };
    // The number goes before the last extension only, so archive.tar.gz becomes archive.tar 2.gz,
    // and a name without an extension gets it at the end. Counting starts at 2.
    for (const Case& c : std::vector<Case>{{"report.pdf", {"report.pdf", "report 2.pdf", "report 3.pdf"}},
                                           {"notes", {"notes", "notes 2"}},
                                           {"archive.tar.gz", {"archive.tar.gz", "archive.tar 2.gz"}}}) {
        for (size_t i = 0; i < c.expected.size(); ++i) {
            auto part = folder.path / ("part" + std::to_string(i));
            write(part, c.name + std::to_string(i));
            // Placing moves the part, so it is gone afterwards, and the content read back shows
            // which part ended up under which name.
            auto placed = placer.place(part, target, c.name);
            EXPECT_EQ(placed, target / c.expected[i]);
            EXPECT_EQ(read(placed), c.name + std::to_string(i));
            EXPECT_FALSE(std::filesystem::exists(part));
        }
    }
    // A dangling link, as another program might leave it, is taken too.
    std::filesystem::create_symlink(folder.path / "nowhere", target / "link.txt");
    write(folder.path / "p", "data");
    // A check that follows links would call this name free, because the link's target does not
    // exist.
    EXPECT_EQ(placer.place(folder.path / "p", target, "link.txt"), target / "link 2.txt");
}

// Many files of one name: each is placed where the last one stopped rather
// than after trying every taken name again; a freed plain name is reused.
TEST(Placement, GoesOnFromTheCounterItReached) {
    TempFolder folder;
    auto target = folder.path / "out";
    std::filesystem::create_directories(target);
    Placement::Placer placer;
    auto place = [&] {
        // Each placing uses up the part, so a new one is written every time.
        write(folder.path / "part", "x");
        return placer.place(folder.path / "part", target, "a.txt").filename().string();
    };
    EXPECT_EQ(place(), "a.txt");
    EXPECT_EQ(place(), "a 2.txt");
    EXPECT_EQ(place(), "a 3.txt");
    std::filesystem::remove(target / "a 2.txt");
    // The counter stands at 3, so the gap left by "a 2.txt" is not filled.
    EXPECT_EQ(place(), "a 4.txt");
    std::filesystem::remove(target / "a.txt");
    EXPECT_EQ(place(), "a.txt");
    // Reusing the plain name did not reset the counter, which goes on from 4.
    EXPECT_EQ(place(), "a 5.txt");
}

TEST(Unicode, BrokenBytesBecomeReplacementCharactersAndWhiteSpaceIsUnicode) {
    // The lone byte E9 becomes one replacement character, and so does the cut four-byte sequence
    // F0 9F 98, not one for each of its three bytes.
    EXPECT_EQ(Unicode::validUTF8("caf\xE9 \xF0\x9F\x98 ok"), "caf\uFFFD \uFFFD ok");
    EXPECT_EQ(Unicode::validUTF8("привет"), "привет");
    EXPECT_EQ(Unicode::trimmed("\u00A0\u3000 a b\u2028\u2029\n"), "a b");
}

TEST(Terminal, ControlCharactersFromPeersAreShownNotObeyed) {
    // Printed raw, these sequences would set the window title, clear the screen or write to the
    // clipboard.
    EXPECT_EQ(Terminal::printable("\x1b]0;pwned\x07"), "\\x1B]0;pwned\\x07");
    EXPECT_EQ(Terminal::printable("\x1b[2J\x1b]52;c;aGk=\x07"), "\\x1B[2J\\x1B]52;c;aGk=\\x07");
    // U+009B is a single character that terminals may take as ESC [, so escaping only the ESC byte
    // would not be enough.
    EXPECT_EQ(Terminal::printable("csi\u009b31m del\x7f"), "csi\\u009B31m del\\x7F");
    EXPECT_EQ(Terminal::printable("two\nlines\tand tab"), "two\\x0Alines\\x09and tab");
    // With true, line breaks and tabs pass through, but a carriage return is still escaped because
    // it would let later text overwrite the line.
    EXPECT_EQ(Terminal::printable("two\nlines\tand tab\r", true), "two\nlines\tand tab\\x0D");
    EXPECT_EQ(Terminal::printable("Привет, мир \xff"), "Привет, мир \uFFFD");
}

// The progress line must never wrap: a wrapped line is left behind at every redraw.
TEST(Terminal, ALineIsFittedToTheColumnsItMayTake) {
    // Widths are terminal columns, not bytes or characters. In 7 columns, three wide characters
    // take 6 and the ellipsis takes the last, while a combining accent takes none, so three
    // accented letters fit in 3. At width 0 there is no room even for the ellipsis.
    const struct {
        const char* text;
        int width;
        const char* fitted;
    } cases[] = {
        {"Отпуск.zip", 10, "Отпуск.zip"},
        {"Отпуск.zip", 9, "Отпуск.z…"},
        {"日本語のファイル.txt", 7, "日本語…"},
        {"日本語", 6, "日本語"},
        {"e\u0301e\u0301e\u0301", 3, "e\u0301e\u0301e\u0301"},
        {"abc", 1, "…"},
        {"abc", 0, ""},
        {"broken \xff end", 9, "broken \uFFFD…"},
    };
    for (const auto& item : cases) EXPECT_EQ(Terminal::fitted(item.text, item.width), item.fitted) << item.text << " " << item.width;
}

TEST(Placement, FailureLeavesThePartFile) {
    TempFolder folder;
    write(folder.path / "part", "x");
    // The target folder is not created on demand, so placing throws, and the received data must
    // survive in the part.
    EXPECT_THROW(Placement::Placer().place(folder.path / "part", folder.path / "missing", "a"),
                 std::system_error);
    EXPECT_TRUE(std::filesystem::exists(folder.path / "part"));
}

// A detached thread counts until its work, and what the work held, are gone:
// awaitDetached waits for exactly that, and no longer than its limit.
TEST(Threads, AwaitDetachedWaitsForTheWorkAndWhatItHeld) {
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    auto held = std::make_shared<int>(7);
    std::weak_ptr<int> watch = held;
    // Moving held into the work leaves the thread with the only owning reference, so watch expires
    // exactly when the work is destroyed.
    ASSERT_TRUE(Threads::startDetached([opened, held = std::move(held)] { opened.wait(); }));
    // The gate is still closed, so the work cannot finish and the 50 ms limit has to run out.
    EXPECT_FALSE(Threads::awaitDetached(std::chrono::milliseconds(50)));
    EXPECT_FALSE(watch.expired());
    gate.set_value();
    EXPECT_TRUE(Threads::awaitDetached(std::chrono::seconds(10)));
    // Checked without any further wait: a thread that stopped counting before destroying its work
    // could fail here.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
