#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <thread>

#include "hub/Service.h"
#include "hub/Store.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct TempFolder {
    fs::path path = fs::temp_directory_path() / ("quorvel-hub-test-" + std::to_string(::getpid()) + "-" +
                                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
    TempFolder() { fs::create_directories(path); }
    ~TempFolder() { fs::remove_all(path); }
};

Hub::Request post(const std::string& path, const nlohmann::json& body) {
    return Hub::Request{"POST", path, "", std::nullopt, body.dump(), "192.0.2.1"};
}

// The sign-in limit lifts when its window has passed, and not a moment before.
TEST(HubService, FailedSignInsLockTheLoginForTheWindowOnly) {
    TempFolder folder;
    Hub::Store store(Hub::openSqlite(folder.path / "hub.sqlite3"));
    auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
    Hub::Service service(store, [&] { return now; });
    std::string code = service.invite(1).at(0);
    nlohmann::json account = {{"login", "anna@example.org"}, {"password", "right"}, {"device", "d"}};
    nlohmann::json registration = account;
    registration["invite"] = code;
    ASSERT_EQ(service.handle(post("/v1/auth/register", registration)).status, 200);

    nlohmann::json wrong = account;
    wrong["password"] = "wrong";
    for (int i = 0; i < 10; ++i) {
        ASSERT_EQ(service.handle(post("/v1/auth/login", wrong)).status, 401) << i;
        now += 1min;
    }
    // The first failure was 10 minutes ago; it leaves the window at 15.
    EXPECT_EQ(service.handle(post("/v1/auth/login", account)).status, 429);
    now += 4min + 59s;
    EXPECT_EQ(service.handle(post("/v1/auth/login", account)).status, 429);
    now += 1s;
    EXPECT_EQ(service.handle(post("/v1/auth/login", account)).status, 200);
    // A success clears the count.
    EXPECT_EQ(service.handle(post("/v1/auth/login", wrong)).status, 401);
    EXPECT_EQ(service.handle(post("/v1/auth/login", account)).status, 200);
}

// Work that fails inside a batch undoes only itself: the batch is held open
// by a gate until the other two pieces of work have queued behind it.
TEST(HubStore, AFailingRequestInABatchUndoesOnlyItself) {
    TempFolder folder;
    Hub::Store store(Hub::openSqlite(folder.path / "hub.sqlite3"));
    std::promise<void> gateOpen, gateEntered;
    auto gate = std::async(std::launch::async, [&] {
        store.run([&](Hub::Database&) {
            gateEntered.set_value();
            gateOpen.get_future().wait();
        });
    });
    gateEntered.get_future().wait();
    auto failing = std::async(std::launch::async, [&] {
        store.run([](Hub::Database& database) {
            database.query("INSERT INTO invites (code_hash) VALUES ('failing')");
            throw std::runtime_error("refused");
        });
    });
    auto passing = std::async(std::launch::async, [&] {
        store.run([](Hub::Database& database) { database.query("INSERT INTO invites (code_hash) VALUES ('kept')"); });
    });
    std::this_thread::sleep_for(200ms);  // both queued behind the gate
    gateOpen.set_value();
    gate.get();
    EXPECT_THROW(failing.get(), std::runtime_error);
    passing.get();
    auto rows = store.run([](Hub::Database& database) {
        return database.query("SELECT code_hash FROM invites ORDER BY code_hash");
    });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "kept");
}

}  // namespace
