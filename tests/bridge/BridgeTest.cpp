/*
 * Feeds JSON messages to Bridge::handle and checks the reply together with what reached the
 * desktop and the engine. BridgeTest joins a test engine, a RecordingDesktop and a Bridge, and its
 * call() returns the one reply as a result and an optional error. Effects are then read from the
 * recorded calls or from the engine's snapshot.
 */
#include <fstream>

#include "../engine/Fixture.h"
#include "bridge/Bridge.h"

namespace {

// Requests are kept as short texts in the order they came, so one comparison covers both arguments
// and order. Opened locations are kept apart, and a later open replaces them.
struct RecordingDesktop : Desktop {
    std::vector<std::string> calls;
    std::vector<std::string> opened;
    void pick(const std::string& kind) override { calls.push_back("pick " + kind); }
    void chooseFolder() override { calls.push_back("folder"); }
    void open(const std::vector<std::string>& locations) override { opened = locations; }
    void reveal(const std::vector<std::string>& locations) override {
        calls.push_back("reveal " + std::to_string(locations.size()));
    }
    void copy(const std::string& text) override { calls.push_back("copy " + text); }
    std::string paste() override { return ""; }
    void theme(std::optional<bool> dark) override { calls.push_back(!dark ? "system" : *dark ? "dark" : "light"); }
};

struct BridgeTest : ::testing::Test {
    TestEngine engine;
    RecordingDesktop desktop;
    // Members are built in declaration order, so the engine and desktop must stay above the bridge
    // that is made from them.
    Bridge bridge{*engine.engine, desktop};

    // The callback writes to locals by reference, so the reply has to come before handle returns.
    // Counting replies catches both a missing and a repeated one.
    std::pair<Json, std::optional<std::string>> call(const Json& body) {
        std::pair<Json, std::optional<std::string>> answer{Json("none"), std::nullopt};
        int replies = 0;
        bridge.handle(body, [&](const Json& result, const std::optional<std::string>& error) {
            ++replies;
            answer = {result, error};
        });
        EXPECT_EQ(replies, 1);
        return answer;
    }
};

TEST_F(BridgeTest, MalformedRequestsAreAnsweredAndChangeNothing) {
    // None of these bodies is an object with a string under "method".
    for (const Json& body :
         {Json("state"), Json(5), Json::object(), Json{{"method", 5}}, Json{{"args", Json::object()}}})
        EXPECT_EQ(call(body).second, "bad message") << body;
    EXPECT_EQ(call({{"method", "State"}}).second, "unknown method");
    EXPECT_EQ(call({{"method", "state"}}).first["me"]["platform"], "mac");
    // With no "value" given, set answers null and the theme stays as it was.
    EXPECT_EQ(call({{"method", "set"}, {"args", {{"key", "theme"}}}}).first, nullptr);
    EXPECT_EQ(call({{"method", "state"}}).first["settings"]["theme"], "system");
}

TEST_F(BridgeTest, ArgumentsFallBackToTheirDefaults) {
    // Arguments that are not an object count as absent, so this picks "files".
    call({{"method", "pick"}, {"args", 7}});
    call({{"method", "pick"}, {"args", {{"kind", "media"}}}});
    // A "dark" that is not a boolean falls back to true, hence "dark" in the list below.
    call({{"method", "theme"}, {"args", {{"dark", "no"}}}});
    call({{"method", "theme"}, {"args", {{"dark", false}}}});
    call({{"method", "theme"}, {"args", {{"system", true}}}});
    call({{"method", "theme"}, {"args", {{"system", "yes"}, {"dark", false}}}});
    // An unknown id leaves no reveal in the recorded calls: nine requests, eight entries.
    call({{"method", "reveal"}, {"args", {{"id", "nothing"}}}});
    call({{"method", "copy"}, {"args", {{"text", "привет"}}}});
    call({{"method", "copy"}, {"args", {{"id", "no such entry"}, {"text", "как есть"}}}});
    EXPECT_EQ(desktop.calls, (std::vector<std::string>{"pick files", "pick media", "dark", "light", "system", "light",
                                                       "copy привет", "copy как есть"}));
    EXPECT_EQ(call({{"method", "paste"}}).first, "");
    // Sending to an unknown peer still answers null; the failure shows up only as the snapshot's
    // notice.
    EXPECT_EQ(call({{"method", "send"}, {"args", {{"peer", "x"}, {"text", 5}}}}).first, nullptr);
    EXPECT_EQ(call({{"method", "state"}}).first["notice"], "Устройство пропало");
}

TEST_F(BridgeTest, RemoveTakesOnlyWholeIndexes) {
    auto source = engine.folder.path / "pick";
    std::filesystem::create_directories(source);
    std::vector<std::filesystem::path> paths;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        std::ofstream(source / name) << name;
        paths.push_back(source / name);
    }
    engine->add(paths);
    // Added files reach the snapshot later, so removing by index has to wait for all three.
    runUntil([&] { return engine->snapshot()["files"].size() == 3; });
    // Not an integer: the default -1 removes nothing.
    for (const Json& index : {Json(1.5), Json("1"), Json(true), Json(nullptr)})
        call({{"method", "remove"}, {"args", {{"index", index}}}});
    EXPECT_EQ(engine->snapshot()["files"].size(), 3u);
    // 1.0 is a float but whole, so b.txt goes; index 0 then removes a.txt and leaves c.txt.
    call({{"method", "remove"}, {"args", {{"index", 1.0}}}});
    call({{"method", "remove"}, {"args", {{"index", 0}}}});
    Json files = engine->snapshot()["files"];
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["name"], "c.txt");
}

TEST(BridgeOpen, OpensAtMostTenExistingFiles) {
    Sandbox folder;
    Json saved = Json::array();
    for (int i = 0; i < 12; ++i) {
        auto path = folder.path / ("f" + std::to_string(i));
        // f1 is never created, so eleven of the twelve saved paths exist. Ten opened files show
        // that the limit is applied after missing ones are skipped; the first ten paths alone
        // would give nine.
        if (i != 1) std::ofstream(path) << i;
        saved.push_back(path.string());
    }
    EngineOptions options = testOptions(folder.path);
    Preferences(options.preferences).set("history", Json::array({{{"id", "J"}, {"saved", saved}}, 5}));
    Engine engine(options);
    RecordingDesktop desktop;
    Bridge bridge(engine, desktop);
    bridge.handle({{"method", "open"}, {"args", {{"id", "J"}}}}, [](const Json&, const std::optional<std::string>&) {});
    ASSERT_EQ(desktop.opened.size(), 10u);
    EXPECT_EQ(desktop.opened[0], saved[0]);
    EXPECT_EQ(desktop.opened[1], saved[2]);              // the deleted file is left out
    EXPECT_EQ(engine.snapshot()["history"].size(), 1u);  // a stored non-object entry is dropped
}

TEST(BridgeEvents, ScriptSpreadsNameAndPayload) {
    // The && guard makes the script do nothing while the page has not defined the function.
    EXPECT_EQ(Bridge::eventScript("drag", true), "window.__zint && window.__zint(...[\"drag\",true])");
    EXPECT_EQ(Bridge::eventScript("state", Json{{"account", nullptr}}),
              "window.__zint && window.__zint(...[\"state\",{\"account\":null}])");
    // The byte 0xff is not valid UTF-8 and cannot be written as JSON, so the script comes back
    // empty.
    EXPECT_EQ(Bridge::eventScript("state", std::string("\xff")), "");
}

}  // namespace
