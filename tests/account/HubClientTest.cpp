/*
 * Drives HubClient over real TLS against an in-process TestHub and checks both directions: what
 * the hub recorded, and what the client's future yields. A test installs a canned reply with
 * setHandler or keeps the hub's default, makes the call, and waits with get() before it looks at
 * hub.requests(). The hub records a request before answering it, so a finished call is already in
 * that list. Failures come in two styles: call() throws out of its future, while raw() hands back
 * status and value for the caller to judge.
 */
#include <gtest/gtest.h>

#include "TestHub.h"
#include "account/AuthKey.h"
#include "account/HubClient.h"
#include "account/VaultError.h"

namespace {

using Reply = TestHub::Reply;

// Takes the future by value, because get() uses it up. Only a VaultError becomes text; an
// exception of another type passes through and fails the test.
std::string failureOf(std::future<Json> pending) {
    try {
        pending.get();
    } catch (const VaultError& error) {
        return error.what();
    }
    // Equals none of the expected messages, so a call that wrongly succeeds shows up as a plain
    // mismatch.
    return "(no failure)";
}

Json bodyOf(const TestHub::Request& request) { return Json::parse(request.body); }

class HubClientTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture for each test, so the port, certificate and request list are
    // fresh and counts start at zero.
    TestHub hub;
    // The certificate is self-signed, so the client gets through only with its fingerprint as the
    // pin. The empty default token makes a client that sends no Authorization header.
    std::shared_ptr<HubClient> pinned(const std::string& token = "") {
        return HubClient::make(hub.url(), hub.fingerprint(), token);
    }
};

TEST_F(HubClientTest, LoginSendsTheDerivedKeyAndReadsTokenAndEmail) {
    hub.setHandler([](auto&) { return Reply{200, R"({"token":"t-1","email":"ivan@example.ru"})"}; });
    auto signedIn = pinned()->login("Ivan@Example.RU", "пароль 1", "Ноутбук").get();
    EXPECT_EQ(signedIn.token, "t-1");
    EXPECT_EQ(signedIn.email, "ivan@example.ru");

    ASSERT_EQ(hub.requests().size(), 1u);
    auto request = hub.requests()[0];
    EXPECT_EQ(request.line(), "POST /v1/auth/login HTTP/1.1");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_FALSE(request.header("Authorization")) << "no bearer at all without a token";
    EXPECT_EQ(bodyOf(request), (Json{{"login", "ivan@example.ru"},
                                     {"password", Crypto::authKey("ivan@example.ru", "пароль 1")},
                                     {"device", "Ноутбук"}}));
    // Json equality ignores spacing, so the text is compared as well: parsing and dumping again
    // gives the form without whitespace.
    EXPECT_EQ(request.body, bodyOf(request).dump()) << "compact JSON";
    // Json dumps Cyrillic as plain UTF-8 by default, so a password sent in the clear would be
    // found by this search.
    EXPECT_EQ((request.head + request.body).find("пароль 1"), std::string::npos);
}

TEST_F(HubClientTest, RegisterSendsTheInvitation) {
    // Answers 201 where the login test answers 200: success is not tied to one exact status.
    hub.setHandler([](auto&) { return Reply{201, R"({"token":"t-2","email":"new@example.ru"})"}; });
    auto signedIn = pinned()->registerAccount("NEW@example.ru", "pw", "INV-7", "Рабочий").get();
    EXPECT_EQ(signedIn.token, "t-2");
    auto request = hub.requests().at(0);
    EXPECT_EQ(request.line(), "POST /v1/auth/register HTTP/1.1");
    EXPECT_EQ(bodyOf(request), (Json{{"login", "new@example.ru"},
                                     {"password", Crypto::authKey("new@example.ru", "pw")},
                                     {"invite", "INV-7"},
                                     {"device", "Рабочий"}}));
}

TEST_F(HubClientTest, RawCarriesTheTokenAndTheBodyOnlyWhenGiven) {
    hub.setHandler([](auto&) { return Reply{200, R"({"items":[{"blob":"x"}]})"}; });
    auto client = pinned("tok-9");

    auto listed = client->raw("GET", "/v1/sync/devices?since=0&limit=500").get();
    EXPECT_EQ(listed.status, 200);
    EXPECT_EQ(listed.value, Json::parse(R"({"items":[{"blob":"x"}]})"));
    client->raw("PUT", "/v1/sync/devices/abc", Json{{"updated", 5}, {"blob", "{}"}}).get();
    client->raw("POST", "/v1/logout").get();

    auto requests = hub.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_EQ(requests[0].line(), "GET /v1/sync/devices?since=0&limit=500 HTTP/1.1");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer tok-9");
    EXPECT_FALSE(requests[0].header("Content-Type"));
    EXPECT_EQ(requests[0].body, "");

    EXPECT_EQ(requests[1].line(), "PUT /v1/sync/devices/abc HTTP/1.1");
    EXPECT_EQ(requests[1].header("Content-Type"), "application/json");
    // The keys were given as updated, blob but arrive as blob, updated: Json keeps object keys
    // sorted, so the expected text must be in alphabetical order.
    EXPECT_EQ(requests[1].body, R"({"blob":"{}","updated":5})");

    EXPECT_EQ(requests[2].line(), "POST /v1/logout HTTP/1.1");
    EXPECT_EQ(requests[2].header("Authorization"), "Bearer tok-9");
    EXPECT_FALSE(requests[2].header("Content-Type"));
    EXPECT_EQ(requests[2].body, "");
}

// Unlike call(), raw() does not throw on a 401. A body that is not JSON becomes an empty object,
// and a top-level array comes through as it is.
TEST_F(HubClientTest, RawReportsStatusAndValueWithoutInterpreting) {
    auto client = pinned("t");
    hub.setHandler([](auto&) { return Reply{401, "not json"}; });
    auto refused = client->raw("GET", "/v1/sync/devices").get();
    EXPECT_EQ(refused.status, 401);
    EXPECT_EQ(refused.value, Json::object());

    hub.setHandler([](auto&) { return Reply{200, "[1,2]"}; });
    EXPECT_EQ(client->raw("GET", "/v1/sync/x").get().value, Json::parse("[1,2]"));
}

TEST_F(HubClientTest, RawRefusesPathsOutsideSyncAndLogoutWithoutSending) {
    auto client = pinned("t");
    // Two things may pass: exactly /v1/logout, and paths under /v1/sync/ with the closing slash.
    // Hence /v1/logoutx and /v1/logout/all show that a matching prefix is not enough for logout,
    // and /v1/sync fails for want of its slash.
    for (const char* path : {"/v1/auth/login", "/v1/logout/all", "/v1/logoutx", "/v1/sync", "/v2/sync/x", ""}) {
        auto answer = client->raw("POST", path).get();
        EXPECT_EQ(answer.status, 400) << path;
        EXPECT_EQ(answer.value, (Json{{"error", "not allowed"}})) << path;
    }
    // The 400 answers were made by the client itself. This check has to stay ahead of the allowed
    // request below, which does reach the hub.
    EXPECT_TRUE(hub.requests().empty());
    EXPECT_EQ(client->raw("GET", "/v1/sync/").get().status, 200);
}

// The rows fix which source of text wins. A 401 is worded by path and ignores the body; 409, 429
// and a 403 on register have fixed texts too. Otherwise the server's own "error" is shown if it is
// a string, so {"error":7}, {} and an HTML page fall back to the bare status number.
TEST_F(HubClientTest, CallMapsEveryStatusToItsMessage) {
    struct Row {
        int status;
        const char* path;
        const char* body;
        const char* message;
    };
    const Row rows[] = {
        {401, "/v1/auth/login", R"({"error":"bad"})", "Неверный логин или пароль"},
        {401, "/v1/auth/register", "{}", "Код не подошёл или устарел"},
        {401, "/v1/auth/verify", "{}", "Код не подошёл или устарел"},
        {401, "/v1/sync/devices", "{}", "Нужно войти заново"},
        {403, "/v1/auth/register", R"({"error":"nope"})", "Неверный ключ регистрации"},
        {403, "/v1/auth/login", R"({"error":"Аккаунт заблокирован"})", "Аккаунт заблокирован"},
        {403, "/v1/auth/login", "{}", "Сервер ответил 403"},
        {403, "/v1/auth/login", R"({"error":7})", "Сервер ответил 403"},
        {403, "/v1/sync/devices", R"({"error":"Только чтение"})", "Только чтение"},
        {409, "/v1/auth/register", "{}", "Такой логин уже занят"},
        {429, "/v1/auth/login", R"({"error":"slow down"})", "Слишком много попыток, подождите несколько минут"},
        {500, "/v1/auth/login", "<html>oops</html>", "Сервер ответил 500"},
        {503, "/v1/sync/devices", R"({"error":"Ведутся работы"})", "Ведутся работы"},
    };
    auto client = pinned();
    for (const Row& row : rows) {
        // Capturing the row by reference is enough, because failureOf waits for the outcome before
        // the loop moves on and replaces the handler.
        hub.setHandler([&](auto&) { return Reply{row.status, row.body}; });
        EXPECT_EQ(failureOf(client->call("POST", row.path, Json::object())), row.message)
            << row.status << " " << row.path << " " << row.body;
    }
}

// A 200 without JSON is no error: the missing token and email read as empty strings, so a caller
// who needs a token has to check for it.
TEST_F(HubClientTest, SuccessWithoutJsonGivesAnEmptyObjectAndEmptyCredentials) {
    hub.setHandler([](auto&) { return Reply{200, "OK"}; });
    auto client = pinned();
    EXPECT_EQ(client->call("GET", "/v1/anything").get(), Json::object());
    auto signedIn = client->login("a@b.c", "pw", "d").get();
    EXPECT_EQ(signedIn.token, "");
    EXPECT_EQ(signedIn.email, "");
}

TEST_F(HubClientTest, UnencodableBodyFailsCallBeforeSendingButRawStillSends) {
    // The bytes ff fe are not valid UTF-8, and dump() throws on them. call() lets that
    // Json::exception out, not a VaultError, while raw() sends the request with an empty body but
    // still names its type.
    Json broken{{"blob", std::string("\xff\xfe")}};
    EXPECT_THROW(pinned()->call("POST", "/v1/sync/x", broken).get(), Json::exception);
    EXPECT_TRUE(hub.requests().empty());

    pinned()->raw("PUT", "/v1/sync/x", broken).get();
    auto request = hub.requests().at(0);
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.body, "");
}

// The client folds the pin to lower case, the form in which the hub's fingerprint is written, and
// pin() returns the folded text.
TEST_F(HubClientTest, PinInUpperCaseMatches) {
    std::string upper = hub.fingerprint();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    auto client = HubClient::make(hub.url(), upper, "");
    EXPECT_EQ(client->pin(), hub.fingerprint());
    EXPECT_EQ(client->call("GET", "/v1/ping").get(), Json::object());
}

TEST_F(HubClientTest, WrongPinOrNoPinWithASelfSignedServerMeansNoConnection) {
    // Builds the right fingerprint in pairs, such as 3f:2a:bb. The client does not strip the
    // colons, so even the correct digits fail in this form.
    std::string colons;
    for (size_t i = 0; i < hub.fingerprint().size(); i += 2) {
        if (i) colons += ':';
        colons += hub.fingerprint().substr(i, 2);
    }
    // The empty pin fails as well: without a pin a self-signed certificate is not accepted.
    for (const std::string& pin : {colons, TestHub::otherFingerprint(), std::string()}) {
        auto client = HubClient::make(hub.url(), pin, "t");
        EXPECT_EQ(failureOf(client->call("POST", "/v1/auth/login", Json::object())), "Нет связи с сервером") << pin;
        auto answer = client->raw("GET", "/v1/sync/devices").get();
        // Status 0 marks that no HTTP answer came at all; the text is the same one call() throws.
        EXPECT_EQ(answer.status, 0);
        EXPECT_EQ(answer.value, (Json{{"error", "Нет связи с сервером"}}));
    }
    // The connection fails before the hub has read a request, so neither the bearer token nor a
    // body was recorded.
    EXPECT_TRUE(hub.requests().empty());
}

// The base and the path are joined as they are, so whoever supplies the base decides about the
// closing slash. HubLine::parse drops it from a pasted address.
TEST_F(HubClientTest, BaseEndingInSlashGivesADoubleSlash) {
    auto client = HubClient::make(hub.url() + "/", hub.fingerprint(), "");
    client->call("POST", "/v1/auth/login", Json::object()).get();
    EXPECT_EQ(hub.requests().at(0).line(), "POST //v1/auth/login HTTP/1.1");
}

// Needs no hub, as only the text is examined. Plain http passes here, although HubLine::parse
// refuses it in a pasted line.
TEST(HubClientBase, AcceptsOnlyAbsoluteHttpUrls) {
    EXPECT_TRUE(HubClient::isBaseURL("https://hub.example.ru"));
    EXPECT_TRUE(HubClient::isBaseURL("http://127.0.0.1:8080/api"));
    EXPECT_FALSE(HubClient::isBaseURL("hub.example.ru"));
    EXPECT_FALSE(HubClient::isBaseURL("not a url"));
    EXPECT_FALSE(HubClient::isBaseURL("ftp://hub.example.ru"));
    EXPECT_FALSE(HubClient::isBaseURL(""));
}

}  // namespace
