/*
 * Drives Account and SecretStore against a local TestHub and checks what is sent, what is
 * remembered and what is left on disk. Fixtures differ only in the keyring mode they demand, and a
 * test is skipped when the environment variable names another. Most tests build an Account on a
 * hub.json written to a sandbox, sign in while pumping the main queue, then look at the requests
 * the hub recorded. A second Account on the same service name stands for a restart of the program.
 */
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>

#include "TestHub.h"
#include "account/Account.h"
#include "account/AuthKey.h"
#include "account/VaultError.h"
#include "platform/ComputerName.h"
#include "platform/MainQueue.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using Reply = TestHub::Reply;
using namespace std::chrono_literals;

void write(const Sandbox& folder, const std::string& name, const std::string& text) {
    // The temporary stream closes at the end of this statement, so the file is complete before an
    // Account reads it.
    std::ofstream(folder.path / name, std::ios::binary) << text;
}

// What the sign-in callback reported; an empty `failure` means success, and `finished` tells that
// apart from no answer yet.
struct Outcome {
    bool finished = false;
    std::string failure;
    std::string login;
};

// Turns the asynchronous sign-in into a plain call: the callback fills `outcome` while runUntil
// works the main queue, for 20 seconds at most. An exception is rethrown just to get its text,
// which tests compare with the message a user would see.
Outcome signIn(Account& account, const std::string& login, const std::string& password,
               std::optional<std::string> invite = std::nullopt) {
    Outcome outcome;
    account.signIn(login, password, std::move(invite), [&](std::exception_ptr failure, std::string reported) {
        outcome.finished = true;
        outcome.login = reported;
        if (!failure) return;
        try {
            std::rethrow_exception(failure);
        } catch (const std::exception& error) {
            outcome.failure = error.what();
        }
    });
    EXPECT_TRUE(MainQueue::runUntil([&] { return outcome.finished; }, 20s));
    return outcome;
}

// Every file below `folder` that contains `text`.
std::vector<fs::path> filesContaining(const fs::path& folder, const std::string& text) {
    std::vector<fs::path> found;
    // A folder that does not exist holds no match; without this check the iterator would throw.
    if (!fs::exists(folder)) return found;
    for (const auto& entry : fs::recursive_directory_iterator(folder)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (content.find(text) != std::string::npos) found.push_back(entry.path());
    }
    return found;
}

// Links and other special files are listed too, since only directories are left out; a missing
// folder throws.
std::vector<fs::path> filesBelow(const fs::path& folder) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        if (!entry.is_directory()) found.push_back(entry.path());
    return found;
}

// Mirrors the name the sign-in request is expected to carry, with "Mac" where the computer has no
// name.
std::string expectedDevice() {
    std::string name = Platform::computerName();
    return name.empty() ? "Mac" : name;
}

// The account tests talk to a Secret Service, so they run only inside
// with-secret-service.sh, which provides a private one ("keyring") or none
// at all ("none"), and never against the user's own keyring.
class AccountFixture : public ::testing::Test {
protected:
    explicit AccountFixture(const char* mode) : mode_(mode) {}

    void SetUp() override {
        const char* actual = std::getenv("QUORVEL_SECRET_SERVICE");
        // GTEST_SKIP returns from SetUp and keeps the test body from running, so no Account
        // touches a keyring in the wrong mode.
        if (!actual || mode_ != actual) GTEST_SKIP() << "runs under tests/account/with-secret-service.sh " << mode_;
        // The same answer goes to every path, login, registration and logout alike, until a test
        // sets another handler.
        hub.setHandler([](auto&) { return Reply{200, R"({"token":"tok-1","email":"ivan@example.ru"})"}; });
        write(resources, "hub.json", Json{{"url", hub.url()}, {"fingerprint", hub.fingerprint()}}.dump());
    }

    // Each call makes a fresh Account on the same hub.json, so whatever a later one knows must
    // have come from the keyring. Tests that store secrets by hand pass their own service name.
    std::unique_ptr<Account> start(const std::string& service = "Quorvel.test") {
        return std::make_unique<Account>(service, std::nullopt, std::vector<fs::path>{resources.path / "hub.json"});
    }

    std::string mode_;
    TestHub hub;
    Sandbox resources;
};

// Without a Secret Service nothing can be kept between Accounts, so these tests see just the state
// of the running one.
class AccountOffline : public AccountFixture {
protected:
    AccountOffline() : AccountFixture("none") {}
};

// With a private keyring, tokens outlive an Account; tests here end by deleting what they stored,
// so that later ones start signed out.
class AccountKeyring : public AccountFixture {
protected:
    AccountKeyring() : AccountFixture("keyring") {}
};

TEST_F(AccountOffline, SignInWorksForTheRunAndLeavesNothingBehind) {
    auto account = start();
    ASSERT_TRUE(account->config());
    EXPECT_FALSE(account->hub());

    Outcome outcome = signIn(*account, "ivan@example.ru", "Секрет-42");
    EXPECT_EQ(outcome.failure, "");
    EXPECT_EQ(outcome.login, "ivan@example.ru");
    ASSERT_TRUE(account->hub());
    EXPECT_EQ(account->hub()->token(), "tok-1");
    EXPECT_EQ(account->login(), "ivan@example.ru");

    EXPECT_FALSE(start()->hub()) << "nothing could be stored, so the next start is signed out";
    EXPECT_EQ(filesBelow(std::getenv("HOME")), std::vector<fs::path>{}) << "no plaintext fallback";
    // The hub must see a derived key instead of the password, so its text may appear neither in a
    // head nor in a body.
    for (const auto& request : hub.requests())
        EXPECT_EQ((request.head + request.body).find("Секрет-42"), std::string::npos);
}

TEST_F(AccountOffline, LoginIsTrimmedAndLowerCasedButThePasswordIsNot) {
    auto account = start();
    // The login has tabs, spaces and capitals around it, the password plain spaces. The expected
    // key below is derived from the cleaned login and the untouched password, so cleaning the
    // login after the derivation, or trimming the password, would fail here.
    signIn(*account, " \tIvan@Example.RU\t ", " pass ");
    Json body = Json::parse(hub.requests().at(0).body);
    EXPECT_EQ(hub.requests()[0].line(), "POST /v1/auth/login HTTP/1.1");
    EXPECT_EQ(body["login"], "ivan@example.ru");
    EXPECT_EQ(body["password"], Crypto::authKey("ivan@example.ru", " pass "));
    EXPECT_EQ(body["device"], expectedDevice());
}

TEST_F(AccountOffline, AnyInvitationEvenEmptyRegisters) {
    auto account = start();
    // An empty string is still a present optional: presence picks the register path, while
    // std::nullopt, the helper's default, picks login.
    signIn(*account, "a@b.c", "pw", "");
    Json body = Json::parse(hub.requests().at(0).body);
    EXPECT_EQ(hub.requests()[0].line(), "POST /v1/auth/register HTTP/1.1");
    EXPECT_EQ(body["invite"], "");
}

TEST_F(AccountOffline, HubErrorReachesTheCallerAndChangesNothing) {
    auto account = start();
    signIn(*account, "ivan@example.ru", "pw");
    // Kept to compare after the failed attempt: the very same client must still be in place, not a
    // new one with an equal token.
    auto client = account->hub();

    hub.setHandler([](auto&) { return Reply{401, "{}"}; });
    Outcome outcome = signIn(*account, "ivan@example.ru", "wrong");
    EXPECT_EQ(outcome.failure, "Неверный логин или пароль");
    EXPECT_EQ(account->hub(), client);
    EXPECT_EQ(account->login(), "ivan@example.ru");
}

TEST_F(AccountOffline, ResponseWithoutEmailStillSignsIn) {
    hub.setHandler([](auto&) { return Reply{200, R"({"token":"tok-2"})"}; });
    auto account = start();
    EXPECT_EQ(signIn(*account, "a@b.c", "pw").login, "");
    ASSERT_TRUE(account->hub());
    // Compares equal only if the optional holds an empty string; a signed-out Account has no login
    // at all.
    EXPECT_EQ(account->login(), "");
}

TEST_F(AccountOffline, SignOutLogsOutWithoutWaitingAndForgets) {
    auto account = start();
    signIn(*account, "ivan@example.ru", "pw");
    account->signOut();
    // Checked before the hub is known to have had the logout, so the local state must be cleared
    // at once.
    EXPECT_FALSE(account->hub());
    EXPECT_FALSE(account->login());
    // The sign-in was request 0, so the logout is the second one. It must still carry the old
    // token, although the Account has already forgotten it.
    ASSERT_TRUE(hub.waitForRequests(2));
    auto logout = hub.requests()[1];
    EXPECT_EQ(logout.line(), "POST /v1/logout HTTP/1.1");
    EXPECT_EQ(logout.header("Authorization"), "Bearer tok-1");
}

TEST_F(AccountOffline, WithoutConfigurationSignInFails) {
    Sandbox empty;
    Account account("Quorvel.test", std::nullopt, {empty.path / "hub.json"});
    EXPECT_FALSE(account.config());
    // The failure comes through the callback like any other, and the empty request list below
    // shows that no hub was contacted.
    EXPECT_EQ(signIn(account, "a@b.c", "pw").failure,
              "Сервер аккаунта не подключён: как его подключить, написано в настройках, в разделе «Аккаунт»");
    // Signing out without a client must be harmless.
    account.signOut();
    EXPECT_FALSE(account.hub());
    EXPECT_TRUE(hub.requests().empty());
}

// Each row gives the two sources and the configuration they should yield. A usable test URL wins
// and takes no fingerprint from the file; an unusable one falls back to the file. The file must
// have both members as strings: an empty fingerprint is accepted, a missing or numeric one rejects
// the whole file, and so does an extra member that is no string.
TEST_F(AccountOffline, ConfigurationSources) {
    struct Row {
        const char* name;
        std::optional<std::string> testURL;
        std::optional<std::string> file;  // hub.json, when there is one
        std::optional<Account::Config> expected;
    };
    const Row rows[] = {
        {"test URL wins, unpinned", "http://127.0.0.1:9", R"({"url":"https://hub.example","fingerprint":"AB"})",
         Account::Config{"http://127.0.0.1:9", ""}},
        {"test URL that is no URL", "no url", R"({"url":"https://hub.example","fingerprint":"AB"})",
         Account::Config{"https://hub.example", "AB"}},
        {"empty fingerprint", std::nullopt, R"({"url":"https://hub.example","fingerprint":""})",
         Account::Config{"https://hub.example", ""}},
        {"numeric fingerprint", std::nullopt, R"({"url":"https://hub.example","fingerprint":12})", std::nullopt},
        {"no fingerprint", std::nullopt, R"({"url":"https://hub.example"})", std::nullopt},
        {"extra non-string member", std::nullopt, R"({"url":"https://hub.example","fingerprint":"","v":1})",
         std::nullopt},
        {"url that is no URL", std::nullopt, R"({"url":"hub example","fingerprint":""})", std::nullopt},
        {"not an object", std::nullopt, R"(["https://hub.example"])", std::nullopt},
        {"malformed", std::nullopt, R"({"url":)", std::nullopt},
        {"no file", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        // A new folder for each row keeps one row's hub.json from answering for the next.
        Sandbox folder;
        if (row.file) write(folder, "hub.json", *row.file);
        Account account("Quorvel.test", row.testURL, {folder.path / "hub.json"});
        // Asserted first, since the lines below read both optionals and may do so only when both
        // hold a value.
        ASSERT_EQ(account.config().has_value(), row.expected.has_value()) << row.name;
        if (!row.expected) continue;
        EXPECT_EQ(account.config()->url, row.expected->url) << row.name;
        EXPECT_EQ(account.config()->fingerprint, row.expected->fingerprint) << row.name;
    }
}

// The user's own hub.json wins over the one installed with the application;
// one that is missing or broken leaves the installed one in charge.
TEST_F(AccountOffline, UsersOwnConfigurationWins) {
    const std::string installed = R"({"url":"https://built.example","fingerprint":"aa"})";
    struct Row {
        const char* name;
        std::optional<std::string> user;
        std::optional<std::string> built;
        std::optional<std::string> expectedURL;
    };
    // The broken row lacks its closing brace: it must count as missing rather than stop the search
    // or leave the Account without a configuration.
    const Row rows[] = {
        {"user's file wins", R"({"url":"https://own.example:8443","fingerprint":"bb"})", installed,
         "https://own.example:8443"},
        {"user's file alone", R"({"url":"https://own.example:8443","fingerprint":"bb"})", std::nullopt,
         "https://own.example:8443"},
        {"no user's file", std::nullopt, installed, "https://built.example"},
        {"broken user's file", R"({"url":"https://own.example")", installed, "https://built.example"},
        {"neither", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const Row& row : rows) {
        Sandbox user, built;
        if (row.user) write(user, "hub.json", *row.user);
        if (row.built) write(built, "hub.json", *row.built);
        // The order of the list is the order of preference, so the user's folder comes first.
        Account account("Quorvel.test", std::nullopt, {user.path / "hub.json", built.path / "hub.json"});
        ASSERT_EQ(account.config().has_value(), row.expectedURL.has_value()) << row.name;
        if (row.expectedURL) {
            EXPECT_EQ(account.config()->url, *row.expectedURL) << row.name;
        }
    }
}

TEST_F(AccountKeyring, SignInSurvivesARestartAndSignOutDoesToo) {
    auto first = start();
    ASSERT_EQ(signIn(*first, "Ivan@Example.RU", "Секрет-42").failure, "");

    // `first` is still alive but shares no object with `second`; the token, login, address and pin
    // checked below are restored from the keyring and hub.json.
    auto second = start();
    ASSERT_TRUE(second->hub());
    EXPECT_EQ(second->hub()->token(), "tok-1");
    EXPECT_EQ(second->hub()->base(), hub.url());
    EXPECT_EQ(second->hub()->pin(), hub.fingerprint());
    EXPECT_EQ(second->login(), "ivan@example.ru");

    second->signOut();
    // Restoring sends no request, so the two expected are the sign-in by `first` and the logout by
    // `second`.
    ASSERT_TRUE(hub.waitForRequests(2));
    EXPECT_EQ(hub.requests()[1].header("Authorization"), "Bearer tok-1");
    // A third start must be signed out, and reading the store directly shows that both entries are
    // gone rather than ignored.
    EXPECT_FALSE(start()->hub());
    EXPECT_FALSE(SecretStore("Quorvel.test").read("token"));
    EXPECT_FALSE(SecretStore("Quorvel.test").read("login"));

    // Files may exist in these folders here, unlike in the offline test; what none may contain is
    // the password's text.
    for (const char* folder : {"HOME", "XDG_RUNTIME_DIR"})
        EXPECT_EQ(filesContaining(std::getenv(folder), "Секрет-42"), std::vector<fs::path>{}) << folder;
}

// A token alone is not enough for a client, as there is no address to use it with. It must survive
// such a start, so that a hub.json put back later finds it, yet signing out has to delete it even
// though no client was ever made.
TEST_F(AccountKeyring, StoredTokenWithoutConfigurationDoesNotSignIn) {
    SecretStore keyring("Quorvel.test.unconfigured");
    ASSERT_TRUE(keyring.store("token", "old-token"));
    Sandbox empty;
    Account account(keyring.service(), std::nullopt, {empty.path / "hub.json"});
    EXPECT_FALSE(account.hub());
    EXPECT_EQ(keyring.read("token"), "old-token") << "kept until the next sign-out";
    account.signOut();
    EXPECT_FALSE(keyring.read("token"));
}

TEST_F(AccountKeyring, RestoredTokenWithoutLoginIsSignedIn) {
    SecretStore keyring("Quorvel.test.tokenonly");
    ASSERT_TRUE(keyring.store("token", "only-token"));
    // Starts on the service that holds just a token: the client is there, while the login stays
    // unset instead of becoming empty text.
    auto account = start(keyring.service());
    ASSERT_TRUE(account->hub());
    EXPECT_EQ(account->hub()->token(), "only-token");
    EXPECT_FALSE(account->login());
    // Clears the token from the keyring, as the test stored it there itself.
    account->signOut();
}

TEST_F(AccountKeyring, SecretStoreReplacesValuesAndKeepsServicesApart) {
    SecretStore one("Quorvel.test.one"), two("Quorvel.test.two");
    ASSERT_TRUE(one.store("token", "first"));
    // Storing under a name already in use must replace the value; a second entry beside it could
    // bring "first" back on reading.
    ASSERT_TRUE(one.store("token", "second"));
    EXPECT_EQ(one.read("token"), "second");
    EXPECT_FALSE(two.read("token"));
    // The lone 0xFF byte is not UTF-8. Storing succeeds all the same, and the value reads back
    // with U+FFFD in that byte's place.
    ASSERT_TRUE(one.store("login", std::string_view("bad \xff byte")));
    EXPECT_EQ(one.read("login"), "bad \uFFFD byte");
    // std::nullopt deletes the entry.
    EXPECT_TRUE(one.store("token", std::nullopt));
    EXPECT_TRUE(one.store("login", std::nullopt));
    EXPECT_FALSE(one.read("token"));
}

// A third mode, in which the Secret Service is there but does not reply.
class AccountSilent : public AccountFixture {
protected:
    AccountSilent() : AccountFixture("silent") {}
};

TEST_F(AccountSilent, KeyringThatNeverAnswersIsGivenUpInTime) {
    // The short limit keeps the test quick: two calls of about 300 ms each stay far below the 5
    // seconds allowed, which leaves room for a slow machine.
    SecretStore keyring("Quorvel.test", 300ms);
    auto started = std::chrono::steady_clock::now();
    EXPECT_FALSE(keyring.read("token"));
    EXPECT_FALSE(keyring.store("token", "t"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s) << "each call is bounded by its limit";
}

// Needs no keyring and so no fixture: it only reads the environment, and runs in every mode.
TEST(AccountEnvironment, ServiceAndTestUrlComeFromTheEnvironment) {
    const char* support = std::getenv("ZINT_SUPPORT");
    // Copied into a string because the pointer from getenv may not outlive the setenv and unsetenv
    // calls below; the value is put back once the checks are done.
    std::optional<std::string> saved = support ? std::optional<std::string>(support) : std::nullopt;
    setenv("ZINT_SUPPORT", "", 1);
    EXPECT_EQ(Account::defaultService(), "Quorvel.test") << "present, whatever its value";
    unsetenv("ZINT_SUPPORT");
    EXPECT_EQ(Account::defaultService(), "Quorvel");
    if (saved) setenv("ZINT_SUPPORT", saved->c_str(), 1);

    setenv("ZINT_HUB_URL", "http://127.0.0.1:1", 1);
    EXPECT_EQ(Account::environmentHubURL(), "http://127.0.0.1:1");
    unsetenv("ZINT_HUB_URL");
    EXPECT_FALSE(Account::environmentHubURL());
}

}  // namespace
