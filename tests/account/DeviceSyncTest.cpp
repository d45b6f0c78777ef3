// The Engine's side of the account against a real HTTPS hub: the hub named
// in the resource folder is found, and the device list of an account signed
// out meanwhile is never applied.
#include <gtest/gtest.h>

#include <fstream>
#include <future>

#include "TestHub.h"
#include "engine/Fixture.h"

namespace {

using namespace std::chrono_literals;

// Runs only without a Secret Service (with-secret-service.sh none): sign-in
// then lasts for the run and nothing reaches a keyring.
class DeviceSyncOffline : public ::testing::Test {
protected:
    void SetUp() override {
        const char* mode = std::getenv("QUORVEL_SECRET_SERVICE");
        if (!mode || std::string(mode) != "none") GTEST_SKIP() << "runs under tests/account/with-secret-service.sh none";
    }
};

TEST_F(DeviceSyncOffline, TheResourceHubIsFoundAndALateDeviceListAfterSignOutIsDropped) {
    std::promise<void> listAsked;
    std::promise<void> answerList;
    std::shared_future<void> answered = answerList.get_future().share();
    const std::string other = "0123456789abcdef";
    TestHub hub([&](const TestHub::Request& request) -> TestHub::Reply {
        std::string line = request.line();
        if (line.starts_with("POST /v1/auth/login")) return {200, R"({"token":"tok-1","email":"ivan@example.ru"})"};
        if (line.starts_with("GET /v1/sync/devices")) {
            listAsked.set_value();
            answered.wait();
            std::string blob = Json{{"id", other}, {"name", "Телефон"}, {"platform", "android"}}.dump();
            return {200, Json{{"items", Json::array({Json{{"id", other}, {"blob", blob}, {"updated", 1}}})}}.dump()};
        }
        return {200, "{}"};
    });
    TestEngine engine([&](EngineOptions& options) {
        std::filesystem::create_directories(options.resources);
        std::ofstream(options.resources / "hub.json") << Json{{"url", hub.url()}, {"fingerprint", hub.fingerprint()}};
    });
    EXPECT_EQ(engine->snapshot()["hubReady"], true) << "hub.json in the resource folder";

    std::optional<std::optional<std::string>> signedIn;
    engine->signIn("ivan@example.ru", "Секрет-42", std::nullopt, [&](const auto& error) { signedIn = error; });
    ASSERT_TRUE(runUntil([&] { return signedIn.has_value(); }, 20000));
    ASSERT_EQ(*signedIn, std::nullopt);
    auto asked = listAsked.get_future();
    ASSERT_TRUE(runUntil([&] { return asked.wait_for(0s) == std::future_status::ready; }));

    engine->signOut();
    answerList.set_value();
    // The list now arrives for an account that is gone.
    EXPECT_FALSE(runUntil([&] { return engine->snapshot()["accountDevices"] != 0; }, 1500));
    Json state = engine->snapshot();
    EXPECT_EQ(state["account"], nullptr);
    EXPECT_EQ(state["accountDevices"], 0);
}

}  // namespace
