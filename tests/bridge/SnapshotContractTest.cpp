// The page tests draw the window from a hand-written snapshot
// (tests/web/snapshot.json). These tests build the Engine's real snapshot in
// the states those tests use and hold the two to the same keys and JSON
// types, so a key renamed on either side cannot leave the page tests green.
#include <fstream>

#include "../engine/Fixture.h"

namespace {

std::string typeOf(const Json& value) {
    if (value.is_number()) return "number";  // the page has one kind of number
    return value.type_name();
}

// Arrays whose contents depend on the machine the test runs on.
bool machineDependent(const std::string& path) { return path == ".addresses"; }

// Where `page` and `engine` differ in keys or types, one line each.
void compare(const Json& page, const Json& engine, const std::string& path, std::vector<std::string>& found) {
    if (typeOf(page) != typeOf(engine)) {
        found.push_back(path + ": the page has " + typeOf(page) + ", the engine " + typeOf(engine));
        return;
    }
    if (page.is_object()) {
        for (const auto& [key, value] : page.items()) {
            if (!engine.contains(key)) found.push_back(path + "." + key + ": only in the page's snapshot");
            else compare(value, engine[key], path + "." + key, found);
        }
        for (const auto& [key, value] : engine.items())
            if (!page.contains(key)) found.push_back(path + "." + key + ": only in the engine's snapshot");
    } else if (page.is_array() && !machineDependent(path)) {
        // Elements are compared by shape, one by one, so that entries of
        // different kinds (a text, files) are each held to their own.
        if (page.size() != engine.size()) {
            found.push_back(path + ": the page has " + std::to_string(page.size()) + " elements, the engine " +
                            std::to_string(engine.size()));
            return;
        }
        for (std::size_t i = 0; i < page.size(); ++i)
            compare(page[i], engine[i], path + "[" + std::to_string(i) + "]", found);
    }
}

std::vector<std::string> differences(const Json& page, const Json& engine) {
    std::vector<std::string> found;
    compare(page, engine, "", found);
    return found;
}

Json pageFixture() {
    std::ifstream in(QUORVEL_PAGE_SNAPSHOT);
    return Json::parse(in);
}

// The page's snapshot() with some keys replaced, as the page tests build it.
Json pageState(const Json& fixture, const Json& overrides) {
    Json state = fixture["idle"];
    for (const auto& [key, value] : overrides.items()) state[key] = value;
    return state;
}

Json announcement(const Engine& engine, std::uint16_t port) {
    return {{"zint", 1},
            {"id", engine.identity().id()},
            {"name", engine.identity().name},
            {"platform", "android"},
            {"port", port}};
}

// An Engine with a hub of the user's own, as the page's snapshot has one,
// whose offers wait for the test's answer however slow the machine.
void withHub(EngineOptions& options) {
    options.userHubFile = options.support / "hub.json";
    std::ofstream(options.userHubFile) << Json{{"url", "https://hub.example.org:8443"}, {"fingerprint", "AB"}}.dump();
    options.askLimit = std::chrono::milliseconds(20000);
}

TEST(SnapshotContract, TheComparisonFindsRenamedKeysAndChangedTypes) {
    Json engine = {{"a", 1}, {"list", {{{"x", "s"}}}}, {"flag", true}};
    EXPECT_TRUE(differences(engine, engine).empty());
    EXPECT_TRUE(differences({{"a", 1.5}, {"list", {{{"x", ""}}}}, {"flag", false}}, engine).empty());
    struct Case {
        Json page;
        std::string difference;
    };
    for (const Case& c : std::vector<Case>{
             {{{"b", 1}, {"list", {{{"x", "s"}}}}, {"flag", true}}, ".b: only in the page's snapshot"},
             {{{"a", "1"}, {"list", {{{"x", "s"}}}}, {"flag", true}}, ".a: the page has string, the engine number"},
             {{{"a", 1}, {"list", {{{"y", "s"}}}}, {"flag", true}}, ".list[0].y: only in the page's snapshot"},
             {{{"a", 1}, {"list", Json::array()}, {"flag", true}}, ".list: the page has 0 elements, the engine 1"},
             {{{"a", 1}, {"list", {{{"x", "s"}}}}, {"flag", nullptr}}, ".flag: the page has null, the engine boolean"},
         }) {
        std::vector<std::string> found = differences(c.page, engine);
        EXPECT_NE(std::find(found.begin(), found.end(), c.difference), found.end()) << c.page;
    }
    EXPECT_EQ(differences({{"list", Json::array()}}, {{"list", Json::array()}, {"more", 1}}),
              std::vector<std::string>{".more: only in the engine's snapshot"});
}

std::string listed(const std::vector<std::string>& lines) {
    std::string text;
    for (const std::string& line : lines) text += "\n  " + line;
    return text;
}

// Two Engines on 127.0.0.1 take sends through their states; each state's real
// snapshot is held against the page's snapshot as the page tests build it.
TEST(SnapshotContract, ThePagesSnapshotHasTheEnginesKeysAndTypes) {
    const Json page = pageFixture();
    TestEngine sender(withHub), receiver(withHub);
    sender->start();
    receiver->start();
    auto expectSame = [&](const char* state, const Json& overrides, const Json& real) {
        std::vector<std::string> found = differences(pageState(page, overrides), real);
        EXPECT_TRUE(found.empty()) << state << ":" << listed(found);
    };
    expectSame("idle", Json::object(), sender->snapshot());

    std::filesystem::path file = sender.folder.path / "Отчёт.pdf";
    std::ofstream(file) << "pdf";
    sender->add({file});
    ASSERT_TRUE(runUntil([&] { return sender->snapshot()["files"].size() == 1; }));
    sender->heard(announcement(*receiver.engine, receiver->port()), "127.0.0.1");
    const std::string receiverId = receiver->identity().id();
    sender->send(receiverId, std::nullopt);
    expectSame("a send waiting",
               {{"peers", {page["phone"]}}, {"files", {page["file"]}}, {"transfers", {page["transfer"]}}},
               sender->snapshot());
    Json offer;
    ASSERT_TRUE(runUntil([&] { return (offer = receiver->snapshot()).contains("incoming"); }));
    expectSame("an offer waiting", {{"incoming", page["offer"]}}, offer);

    // Accepted and trusted: files, then a text that needs no question;
    // then files the receiver's user declines.
    receiver->answer(offer["incoming"]["id"], true, true);
    ASSERT_TRUE(runUntil([&] { return sender->snapshot()["history"].size() == 1; }));
    sender->send(receiverId, std::string("привет"));
    ASSERT_TRUE(runUntil([&] { return sender->snapshot()["history"].size() == 2; }));
    receiver->set("autoTrusted", false);
    sender->add({file});
    ASSERT_TRUE(runUntil([&] { return sender->snapshot()["files"].size() == 1; }));
    sender->send(receiverId, std::nullopt);
    ASSERT_TRUE(runUntil([&] { return (offer = receiver->snapshot()).contains("incoming"); }));
    receiver->answer(offer["incoming"]["id"], false, false);
    ASSERT_TRUE(runUntil([&] { return sender->snapshot()["history"].size() == 3; }));
    expectSame("history of sends", {{"peers", {page["phone"]}}, {"files", {page["file"]}}, {"history", page["sent"]}},
               sender->snapshot());
    Json received = {{"history", page["received"]}, {"trusted", {page["trustedDevice"]}}};
    expectSame("history of what came", received, receiver->snapshot());

    receiver->connect("kitchen.local");
    received["connecting"] = page["connecting"];
    expectSame("connecting to a typed address", received, receiver->snapshot());
}

}  // namespace
