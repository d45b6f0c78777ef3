/*
 * Checks AccountSync from the parsing of a hub's answer to the state the page is given. devicesIn
 * turns a response into a set of device ids or nothing, take accepts such a set only from the hub
 * in use, and describe writes what is known into a Json object. The hub's address comes from two
 * candidate files, which reload reads again.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "engine/AccountSync.h"
#include "support/Sandbox.h"

namespace {

// A string record becomes the blob unchanged, so "not json" gives a blob that does not parse;
// other records are dumped to JSON text first.
Json item(const Json& record, bool deleted = false) {
    return {{"blob", record.is_string() ? record.get<std::string>() : record.dump()}, {"deleted", deleted}};
}

TEST(AccountSync, TheHubsListGivesTheOtherDevicesOrNothingWhenItIsNoList) {
    const Json phone = {{"id", "phone"}, {"name", "Pixel"}};
    const Json own = {{"id", "me"}};
    const Json good = {{"items", {item(phone), item(own)}}};
    EXPECT_EQ(AccountSync::devicesIn({200, good}, "me"), (std::set<std::string>{"phone"}));
    // The first two carry a good body, so the status alone rejects them; the others are 200 with a
    // body of the wrong shape.
    for (const HubClient::Response& response : std::vector<HubClient::Response>{
             {500, good},
             {401, good},
             {200, Json::object()},
             {200, {{"items", "phone"}}},
             {200, {{"items", {item(phone), 5}}}},  // one item that is no object spoils the list
         })
        EXPECT_EQ(AccountSync::devicesIn(response, "me"), std::nullopt) << response.status << " " << response.value;
    // Records that are no device are passed over; the rest still count.
    const Json mixed = {{"items",
                         {item(phone, true), item("not json"), item(Json::array()), item({{"id", 7}}),
                          Json{{"deleted", false}}, item({{"id", "tablet"}})}}};
    // Passed over in turn: a deleted device, a blob that does not parse, an array, a numeric id
    // and an item without a blob.
    EXPECT_EQ(AccountSync::devicesIn({200, mixed}, "me"), (std::set<std::string>{"tablet"}));
}

// A list that arrives after its account signed out (or another signed in)
// must not make its devices trusted.
TEST(AccountSync, DevicesAreTakenOnlyFromTheSignedInHub) {
    AccountSync sync("Quorvel.test", std::nullopt, {});
    auto stale = HubClient::make("https://hub.example.org:8443", "", "token");
    EXPECT_FALSE(sync.take(stale, {"phone"}));
    EXPECT_FALSE(sync.take(nullptr, {"phone"}));
    EXPECT_FALSE(sync.lists("phone"));
    Json state;
    sync.describe(state, "");
    EXPECT_EQ(state["accountDevices"], 0);
}

TEST(AccountSync, ThePageLearnsWhichHubIsUsedAndWhetherItIsTheUsersOwn) {
    Sandbox folder;
    const auto own = folder.path / "own.json", installed = folder.path / "installed.json";
    // The temporary stream closes at the end of the statement, so the file is complete before
    // AccountSync reads it.
    std::ofstream(installed) << Json{{"url", "https://hub.example.org"}, {"fingerprint", "AB"}}.dump();
    AccountSync sync("Quorvel.test", std::nullopt, {own, installed});
    Json state;
    sync.describe(state, own);
    EXPECT_EQ(state, (Json{{"account", nullptr},
                           {"hubReady", true},
                           {"hubURL", "https://hub.example.org"},
                           {"hubFile", own.string()},
                           {"hubOwn", false},
                           {"accountDevices", 0}}));

    // With both files present the user's own one wins over the installed one.
    std::ofstream(own) << Json{{"url", "https://192.168.1.5:8443"}, {"fingerprint", "CD"}}.dump();
    sync.reload();
    sync.describe(state, own);
    EXPECT_EQ(state["hubURL"], "https://192.168.1.5:8443");
    EXPECT_EQ(state["hubOwn"], true);

    std::filesystem::remove(installed);
    std::filesystem::remove(own);
    sync.reload();
    sync.describe(state, own);
    EXPECT_EQ(state["hubReady"], false);
    EXPECT_EQ(state["hubURL"], nullptr);
    EXPECT_EQ(state["hubOwn"], false);
}

}  // namespace
