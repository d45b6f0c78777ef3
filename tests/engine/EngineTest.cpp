// The Engine as a whole: settings, coalesced updates, notices, the selection,
// the save folder, options from the environment, jobs' speed and silence,
// the scratch folder.
#include <fcntl.h>
#include <sys/file.h>

#include <fstream>

#include "Pair.h"
#include "platform/Scratch.h"

namespace {

using namespace std::chrono_literals;

TEST(Job, SpeedIsSmoothedAndResampledAtMostEveryFourTenths) {
    Job job(Direction::outgoing);
    auto t0 = Job::Clock::now();
    job.move(0, t0);
    EXPECT_EQ(job.speed, 0);
    // The first sample is taken as it is, with no earlier speed to smooth against: 1,000,000 bytes
    // in 0.5 s is 2,000,000 a second.
    job.move(1'000'000, t0 + 500ms);
    EXPECT_DOUBLE_EQ(job.speed, 2'000'000);
    job.move(1'200'000, t0 + 800ms);  // 0.3 s after the mark: only `done` moves
    EXPECT_EQ(job.done, 1'200'000);
    EXPECT_DOUBLE_EQ(job.speed, 2'000'000);
    // The sample runs from the mark at 500 ms, not from the call at 800 ms: 500,000 bytes in 0.5 s
    // is 1,000,000 a second. Smoothing gives 0.6 * 2,000,000 + 0.4 * 1,000,000 = 1,600,000.
    job.move(1'500'000, t0 + 1000ms);
    EXPECT_DOUBLE_EQ(job.speed, 1'600'000);
    Json shown = job.snapshot();
    EXPECT_EQ(shown["dir"], "out");
    EXPECT_FALSE(shown.contains("text"));
}

TEST(Engine, ChangesAreCoalescedOverEightyMilliseconds) {
    TestEngine engine;
    // Setting up the engine reports a change of its own; it has to arrive before the counter is
    // cleared, or it would be counted with the ten updates.
    runUntil([&] { return engine.changes > 0; });
    engine.changes = 0;
    auto first = std::chrono::steady_clock::now();
    for (int i = 0; i < 10; ++i) engine->update();
    runUntil([&] { return engine.changes > 0; });
    auto waited = std::chrono::steady_clock::now() - first;
    // A condition that never holds keeps the main queue turning for the full 200 ms, long enough
    // for a second report to show up.
    runUntil([] { return false; }, 200);
    EXPECT_EQ(engine.changes, 1);
    EXPECT_GE(waited, 75ms);
}

TEST(Engine, SettingsAreCheckedStoredAndReported) {
    TestEngine engine;
    runUntil([&] { return engine.changes > 0; });
    struct Case {
        std::string key;
        Json value;
        bool reported;
    };
    // Names that are blank after trimming, Unicode spaces included, are refused, as are a name
    // that is no string and an unknown key. "yes" for cable is still stored and reported, though
    // it is no boolean.
    for (const Case& c : std::vector<Case>{{"name", "  Кухня\n", true},
                                           {"name", "   ", false},
                                           {"name", "\u00a0\u3000\u2028", false},
                                           {"name", 5, false},
                                           {"color", "red", false},
                                           {"cable", "yes", true},
                                           {"theme", "dark", true}}) {
        engine.changes = 0;
        engine->set(c.key, c.value);
        // A reported change may come late on a busy machine; wait for it, then
        // make sure no second one follows.
        if (c.reported) runUntil([&] { return engine.changes > 0; });
        // Longer than the 80 ms over which changes are gathered, so a second report would fall
        // inside the wait.
        runUntil([] { return false; }, 150);
        EXPECT_EQ(engine.changes, c.reported ? 1 : 0) << c.key << " " << c.value;
    }
    engine->set("name", "\u00a0Кухня\u3000\n");
    EXPECT_EQ(engine->identity().name, "Кухня");
    engine->set("name", std::string(50, 'x'));
    Json settings = state(engine)["settings"];
    EXPECT_EQ(settings["name"], std::string(40, 'x'));
    EXPECT_EQ(engine->identity().name, std::string(40, 'x'));
    // The "yes" stored above is no boolean, so it reads as false.
    EXPECT_EQ(settings["cable"], false);
    EXPECT_EQ(settings["theme"], "dark");
    // A theme or folder of the wrong type does not keep the previous choice: the default is shown
    // in its place.
    engine->set("theme", 1);
    EXPECT_EQ(state(engine)["settings"]["theme"], "system");
    engine->set("folder", false);
    EXPECT_TRUE(state(engine)["settings"]["folder"].get<std::string>().ends_with("/Zint"));
}

TEST(Engine, NoticesAreDeliveredOnce) {
    TestEngine engine;
    engine->send("nobody", std::nullopt);
    // Reading the state hands the notice over and clears it, so the second read finds an empty
    // one.
    EXPECT_EQ(state(engine)["notice"], "Устройство пропало");
    EXPECT_EQ(state(engine)["notice"], "");
}

TEST(Engine, SelectionPacksFoldersAndSkipsWhatCannotBeRead) {
    TestEngine engine;
    auto source = engine.folder.path / "pick";
    std::filesystem::create_directories(source / "Photos");
    std::ofstream(source / "Photos" / "a.jpg") << "a";
    std::ofstream(source / "one.txt") << "hello";
    // A folder chosen twice (the second time as "Photos/") is listed once.
    engine->add(
        {source / "Photos", source / "one.txt", source / "one.txt", source / "missing", source / "Photos" / ""});
    // This call comes while the first selection may still be in preparation; one.txt must be
    // listed once all the same.
    engine->add({source / "one.txt"});
    // add() returns before the folder is packed, so the list is complete only when preparing turns
    // false.
    EXPECT_TRUE(state(engine)["preparing"]);
    Json files;
    runUntil([&] {
        Json now = state(engine);
        files = now["files"];
        return !now["preparing"].get<bool>();
    });
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0]["name"], "Photos.zip");
    EXPECT_EQ(files[1], (Json{{"name", "one.txt"}, {"size", 5}}));
    // Indexes outside the list, here -1 and 2 for a list of two, are ignored.
    engine->remove(-1);
    engine->remove(2);
    EXPECT_EQ(state(engine)["files"].size(), 2u);
    engine->remove(0);
    EXPECT_EQ(state(engine)["files"][0]["name"], "one.txt");
    // What was removed can be chosen again; it goes to the end.
    engine->add({source / "Photos"});
    runUntil([&] { return state(engine)["files"].size() == 2; });
    EXPECT_EQ(state(engine)["files"][1]["name"], "Photos.zip");
}

TEST(Engine, AChosenFolderThatIsADanglingLinkFallsBackToTheDefault) {
    TestEngine engine;
    auto link = engine.folder.path / "gone";
    std::filesystem::create_directory_symlink(engine.folder.path / "nowhere", link);
    engine->set("folder", link.string());
    EXPECT_NE(engine->saveFolder(), link);
    // The setting was kept although its target was missing. saveFolder() looks at the folder anew
    // when called, so the link counts as soon as it leads somewhere, without being set again.
    std::filesystem::create_directories(engine.folder.path / "nowhere");
    EXPECT_EQ(engine->saveFolder(), link);
}

TEST(EngineOptions, TheEnvironmentMovesSupportSettingsAndKeyring) {
    // The environment belongs to the whole process, so the values found here are put back at the
    // end for the tests that follow.
    const char* names[] = {"ZINT_SUPPORT", "ZINT_HUB_URL"};
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : names)
        saved[name] = std::getenv(name) ? std::optional<std::string>(std::getenv(name)) : std::nullopt;
    Sandbox folder;

    setenv("ZINT_SUPPORT", (folder.path / "second/").c_str(), 1);
    setenv("ZINT_HUB_URL", "http://127.0.0.1:9", 1);
    EngineOptions moved = EngineOptions::fromEnvironment(folder.path / "res");
    EXPECT_EQ(moved.service, "Quorvel.test");
    EXPECT_EQ(moved.hubURL, "http://127.0.0.1:9");
    EXPECT_EQ(moved.resources, folder.path / "res");
    // The file name takes up the last part of the support path, even with its trailing slash;
    // finding the text at position 0 means the name starts with it.
    EXPECT_EQ(moved.preferences.filename().string().find("zint.test.second"), 0u) << moved.preferences;

    unsetenv("ZINT_SUPPORT");
    unsetenv("ZINT_HUB_URL");
    EngineOptions plain = EngineOptions::fromEnvironment(folder.path / "res");
    EXPECT_EQ(plain.service, "Quorvel");
    EXPECT_FALSE(plain.hubURL);
    EXPECT_EQ(plain.preferences.filename().string().find("Quorvel"), 0u) << plain.preferences;

    // Both variables are unset by now, so only those that had a value need restoring.
    for (const auto& [name, value] : saved)
        if (value) setenv(name.c_str(), value->c_str(), 1);
}

TEST(Job, BytesThatStandStillShowAsAQuietLinkUntilTheyMoveAgain) {
    Job job(Direction::outgoing);
    auto start = Job::Clock::now();
    job.total = 100;
    job.status = JobStatus::active;
    job.move(10, start);
    // Set by hand so that the drop to 0 below can be seen.
    job.speed = 5e6;
    // The limit is inclusive: one millisecond short of it is not yet quiet, and exactly at it is.
    EXPECT_FALSE(job.checkQuiet(start + Job::quietLimit - std::chrono::milliseconds(1)));
    EXPECT_TRUE(job.checkQuiet(start + Job::quietLimit));
    EXPECT_TRUE(job.stalled);
    EXPECT_EQ(job.speed, 0);
    EXPECT_FALSE(job.checkQuiet(start + 2 * Job::quietLimit)) << "reported once";
    job.move(20, start + 2 * Job::quietLimit);
    EXPECT_FALSE(job.stalled);
    // Waiting for an answer, or for the receiver to confirm the last bytes, is not silence.
    for (auto [status, done] : {std::pair{JobStatus::waiting, 20}, {JobStatus::active, 100}}) {
        // In the first case the status is not active; in the second all 100 of 100 bytes are done.
        // Either one keeps the job from counting as quiet, however long it lasts.
        job.status = status;
        job.done = done;
        EXPECT_FALSE(job.checkQuiet(start + 10 * Job::quietLimit)) << States::word(status) << " " << done;
    }
}

TEST(Scratch, FoldersOfEndedRunsAreRemovedAndThoseOfRunningOnesKept) {
    Sandbox temporary;
    auto ended = temporary.path / "quorvel-scratch-ended";
    auto running = temporary.path / "quorvel-scratch-running";
    auto other = temporary.path / "unrelated";
    for (const auto& folder : {ended, running, other}) {
        std::filesystem::create_directories(folder / "sub");
        // Each folder gets a lock file, so its presence alone decides nothing: the ended run's
        // file is not locked, and the unrelated folder is kept for its name.
        std::ofstream(folder / ".lock") << "";
    }
    // flock belongs to the open file description, so this lock also conflicts with a second open
    // of the file in the same process, and the test can play the running program.
    int held = ::open((running / ".lock").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);
    Scratch::removeAbandoned(temporary.path);
    EXPECT_FALSE(std::filesystem::exists(ended));
    EXPECT_TRUE(std::filesystem::exists(running / "sub"));
    EXPECT_TRUE(std::filesystem::exists(other / "sub"));
    ::close(held);
}

}  // namespace
