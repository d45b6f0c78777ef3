// The Engine's side of the account against a real HTTPS hub: the hub named
// in the resource folder is found, and the device list of an account signed
// out meanwhile is never applied.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <openssl/crypto.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <future>

#include "TestHub.h"
#include "account/VaultError.h"
#include "engine/Engine.h"
#include "engine/Fixture.h"
#include "platform/Crypto.h"

namespace {

using namespace std::chrono_literals;

// Runs only without a Secret Service (with-secret-service.sh none): sign-in
// then lasts for the run and nothing reaches a keyring.
class DeviceSyncOffline : public ::testing::Test {
protected:
    void SetUp() override {
        const char* mode = std::getenv("QUORVEL_SECRET_SERVICE");
        if (!mode || std::string(mode) != "none")
            GTEST_SKIP() << "runs under tests/account/with-secret-service.sh none";
    }
};

// Puts `hub` in the Engine's resource folder as the build's hub.json would.
std::function<void(EngineOptions&)> withResourceHub(const TestHub& hub) {
    return [&hub](EngineOptions& options) {
        std::filesystem::create_directories(options.resources);
        std::ofstream(options.resources / "hub.json") << Json{{"url", hub.url()}, {"fingerprint", hub.fingerprint()}};
    };
}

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
    TestEngine engine(withResourceHub(hub));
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

// The account section's paste: the invitation line connects the hub at once
// (the user's hub.json, private), registration then goes to that hub under
// its pin, and disconnecting removes the file and the account with it.
TEST_F(DeviceSyncOffline, APastedInvitationConnectsThePinnedHubAndDisconnectingForgetsIt) {
    std::vector<std::string> registered;
    TestHub hub([&](const TestHub::Request& request) -> TestHub::Reply {
        if (request.line().starts_with("POST /v1/auth/register")) {
            registered.push_back(stringAt(Json::parse(request.body), "invite").value_or(""));
            return {200, R"({"token":"tok-2","email":"anna"})"};
        }
        return {200, "{}"};
    });
    Sandbox config;
    const auto userFile = config.path / "Quorvel" / "hub.json";
    TestEngine engine([&](EngineOptions& options) { options.userHubFile = userFile; });
    EXPECT_EQ(engine->snapshot()["hubReady"], false);

    EXPECT_THROW(engine->connectHub("ABCDE-FGHJK"), VaultError);
    EXPECT_FALSE(std::filesystem::exists(userFile)) << "a line that is not one writes nothing";
    const std::string pin = hub.fingerprint();
    std::string upper = pin;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(engine->connectHub("  " + hub.url() + " " + upper + " ABCDE-FGHJK-MNPQR-STUVW\n"),
              "ABCDE-FGHJK-MNPQR-STUVW");
    EXPECT_EQ(std::filesystem::status(userFile).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    std::ifstream written(userFile);
    EXPECT_EQ(Json::parse(written), (Json{{"url", hub.url()}, {"fingerprint", pin}}));
    Json state = engine->snapshot();
    EXPECT_EQ(state["hubReady"], true);
    EXPECT_EQ(state["hubURL"], hub.url());
    EXPECT_EQ(state["hubOwn"], true);

    std::optional<std::optional<std::string>> signedIn;
    engine->signIn("anna", "пароль", std::string("ABCDE-FGHJK-MNPQR-STUVW"),
                   [&](const auto& error) { signedIn = error; });
    ASSERT_TRUE(runUntil([&] { return signedIn.has_value(); }, 20000));
    EXPECT_EQ(*signedIn, std::nullopt);
    EXPECT_EQ(registered, std::vector<std::string>{"ABCDE-FGHJK-MNPQR-STUVW"});
    EXPECT_EQ(engine->snapshot()["account"], "anna");

    engine->disconnectHub();
    state = engine->snapshot();
    EXPECT_FALSE(std::filesystem::exists(userFile));
    EXPECT_EQ(state["hubReady"], false);
    EXPECT_EQ(state["account"], nullptr);

    // A fingerprint that is not the hub's certificate's: nothing gets through.
    engine->connectHub(hub.url() + " " + std::string(64, 'a'));
    signedIn.reset();
    engine->signIn("anna", "пароль", std::nullopt, [&](const auto& error) { signedIn = error; });
    ASSERT_TRUE(runUntil([&] { return signedIn.has_value(); }, 20000));
    EXPECT_EQ(*signedIn, std::optional<std::string>("Нет связи с сервером"));
}

// Whether the process's writable memory holds `masked` unmasked (each byte
// XOR 0x5A): the needle itself never sits in memory in the clear.
bool memoryHolds(const std::string& masked) {
    std::ifstream maps("/proc/self/maps");
    int mem = ::open("/proc/self/mem", O_RDONLY);
    std::string line;
    std::vector<char> buffer;
    bool found = false;
    while (!found && std::getline(maps, line)) {
        unsigned long from = 0, to = 0;
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &from, &to, perms) != 3 || perms[0] != 'r' || perms[1] != 'w')
            continue;
        // Sanitizers map terabytes of shadow memory: that is not where a heap is.
        if (to - from > (1ul << 30)) continue;
        constexpr unsigned long piece = 1 << 20;
        buffer.resize(piece + masked.size());
        for (unsigned long start = from; start < to && !found; start += piece) {
            ssize_t got = ::pread(mem, buffer.data(), std::min(buffer.size(), to - start), static_cast<off_t>(start));
            for (ssize_t at = 0; got > 0 && at + static_cast<ssize_t>(masked.size()) <= got && !found; ++at) {
                size_t i = 0;
                while (i < masked.size() && (buffer[static_cast<size_t>(at) + i] ^ 0x5A) == masked[i]) ++i;
                found = i == masked.size();
            }
        }
    }
    ::close(mem);
    // What was read may hold the text itself: a later scan must not find it here.
    OPENSSL_cleanse(buffer.data(), buffer.size());
    return found;
}

// 48 random letters written straight into one string (kept on the heap): no
// helper leaves a copy of them behind.
std::string randomSecret() {
    Bytes random = Crypto::randomBytes(48);
    std::string secret(random.size(), ' ');
    for (size_t i = 0; i < random.size(); ++i) secret[i] = static_cast<char>('a' + random[i] % 26);
    OPENSSL_cleanse(random.data(), random.size());
    return secret;
}

TEST_F(DeviceSyncOffline, NoCopyOfThePasswordStaysInMemory) {
    {
        std::string alive = randomSecret();
        std::string masked;
        for (char c : alive) masked.push_back(static_cast<char>(c ^ 0x5A));
        ASSERT_TRUE(memoryHolds(masked)) << "the scan finds a string still in use";
        Crypto::wipe(alive);
        EXPECT_FALSE(memoryHolds(masked));
    }
    int attempt = 0;
    TestHub hub([&](const TestHub::Request& request) -> TestHub::Reply {
        if (request.line().starts_with("POST /v1/auth/login"))
            return ++attempt == 1 ? TestHub::Reply{200, R"({"token":"tok-1","email":"ivan@example.ru"})"}
                                  : TestHub::Reply{401, R"({"error":"no"})"};
        return {200, "{}"};
    });
    TestEngine engine(withResourceHub(hub));
    for (int round = 0; round < 2; ++round) {
        std::string masked;
        {
            std::string password = randomSecret();
            // Its tail: a freed buffer keeps all but its first bytes.
            for (char c : password.substr(24)) masked.push_back(static_cast<char>(c ^ 0x5A));
            std::optional<std::optional<std::string>> outcome;
            engine->signIn("ivan@example.ru", password, std::nullopt, [&](const auto& error) { outcome = error; });
            Crypto::wipe(password);
            ASSERT_TRUE(runUntil([&] { return outcome.has_value(); }, 20000));
            EXPECT_EQ(outcome->has_value(), round == 1) << outcome->value_or("signed in");
        }
        runUntil([] { return false; }, 300);  // the sign-in threads end
        EXPECT_FALSE(memoryHolds(masked)) << (round == 0 ? "after a sign-in" : "after a failed sign-in");
    }
    engine->signOut();
    // The sign-out's request runs on; the test ends once it has been answered.
    runUntil([&] {
        for (const auto& request : hub.requests())
            if (request.line().starts_with("POST /v1/logout")) return true;
        return false;
    });
    runUntil([] { return false; }, 300);
}

}  // namespace
