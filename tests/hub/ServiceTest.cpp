#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include "hub/Limits.h"
#include "hub/PostgresPut.h"
#include "hub/Secrets.h"
#include "hub/Service.h"
#include "hub/Store.h"
#include "support/Sandbox.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

Hub::Request post(const std::string& path, const nlohmann::json& body) {
    return Hub::Request{"POST", path, "", std::nullopt, body.dump(), "192.0.2.1"};
}

Hub::Request signedIn(const std::string& method, const std::string& path, const std::string& token,
                      const nlohmann::json& body = nullptr) {
    return Hub::Request{method, path, "", "Bearer " + token, body.is_null() ? "" : body.dump(), "192.0.2.1"};
}

// A PostgreSQL cluster of the test's own, on a Unix socket in a temporary
// folder, without flushes to disk (nothing here outlives the test).
struct Cluster {
    Sandbox folder{"quorvel-hub-test"};
    std::string bin;
    std::string runAs;  // PostgreSQL refuses to run as root: then as its package's user
    bool started = false;

    Cluster() {
        for (const auto& entry : fs::directory_iterator("/usr/lib/postgresql", ec)) {
            if (fs::exists(entry.path() / "bin" / "initdb")) bin = (entry.path() / "bin").string();
        }
        if (bin.empty()) return;
        if (::geteuid() == 0) {
            const passwd* owner = ::getpwnam("postgres");
            if (!owner || ::chown(folder.path.c_str(), owner->pw_uid, owner->pw_gid) != 0) return;
            runAs = "runuser -u postgres -- ";
        }
        std::string data = (folder.path / "data").string();
        started = run("initdb -D " + data + " -U hub --auth=trust -E UTF8 --no-sync") &&
                  run("pg_ctl -D " + data + " -w -l " + (folder.path / "log").string() + " -o \"-k " +
                      folder.path.string() + " -c listen_addresses='' -c fsync=off\" start") &&
                  run("createdb -h " + folder.path.string() + " -U hub hub");
    }
    ~Cluster() {
        if (started) run("pg_ctl -D " + (folder.path / "data").string() + " -m immediate stop");
    }
    bool run(const std::string& command) {
        return std::system((runAs + bin + "/" + command + " >/dev/null 2>&1").c_str()) == 0;
    }
    Hub::PostgresAddress address() const {
        return {"postgresql:///hub?host=" + folder.path.string() + "&user=hub", ""};
    }

    std::error_code ec;
};

// A service with a clock the test moves, and one account.
struct SignedIn {
    Sandbox folder{"quorvel-hub-test"};
    std::unique_ptr<Hub::Store> store;
    std::chrono::system_clock::time_point now{std::chrono::hours(500000)};
    std::unique_ptr<Hub::Service> service;
    std::string token;

    // On SQLite, in memory-backed storage when there is some: the cap's test
    // writes ten thousand items.
    explicit SignedIn(const fs::path& where = fs::temp_directory_path()) : folder(where) {
        store = Hub::Store::sqlite(folder.path / "hub.sqlite3");
        signUp();
    }
    explicit SignedIn(const Cluster& cluster) {
        store = Hub::Store::postgres(cluster.address(), false);
        signUp();
    }
    void signUp() {
        service = std::make_unique<Hub::Service>(*store, [this] { return now; });
        nlohmann::json registration = {
            {"login", "anna@example.org"}, {"password", "k"}, {"device", "d"}, {"invite", service->invite(1).at(0)}};
        token = service->handle(post("/v1/auth/register", registration)).body.at("token");
    }

    int put(const std::string& id) {
        return service->handle(signedIn("PUT", "/v1/sync/notes/" + id, token, {{"updated", 1}, {"blob", "x"}})).status;
    }
};

// The sign-in limit lifts when its window has passed, and not a moment before.
TEST(HubService, FailedSignInsLockTheLoginForTheWindowOnly) {
    Sandbox folder{"quorvel-hub-test"};
    auto store = Hub::Store::sqlite(folder.path / "hub.sqlite3");
    auto now = std::chrono::system_clock::time_point(std::chrono::hours(500000));
    Hub::Service service(*store, [&] { return now; });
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

// The tests of a Service that run on either store: "sqlite" or "postgres".
class ServiceOnEitherStore : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        if (GetParam() == "sqlite") return;
        cluster = std::make_unique<Cluster>();
        if (cluster->bin.empty()) GTEST_SKIP() << "PostgreSQL is not installed";
        ASSERT_TRUE(cluster->started) << "the test's PostgreSQL cluster did not start";
    }
    std::unique_ptr<SignedIn> account() {
        if (cluster) return std::make_unique<SignedIn>(*cluster);
        return std::make_unique<SignedIn>(fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
    }
    std::unique_ptr<Cluster> cluster;
};

INSTANTIATE_TEST_SUITE_P(Hub, ServiceOnEitherStore, ::testing::Values("sqlite", "postgres"),
                         [](const auto& store) { return store.param; });

// A session ends after tokenIdleLifetime without use, however old it is.
TEST_P(ServiceOnEitherStore, TokensExpireAfterNinetyDaysWithoutUse) {
    auto made = account();
    SignedIn& account = *made;
    auto list = [&] { return account.service->handle(signedIn("GET", "/v1/sync/devices", account.token)).status; };
    for (int i = 0; i < 3; ++i) {
        account.now += std::chrono::days(89);
        ASSERT_EQ(list(), 200) << i;
    }
    account.now += std::chrono::days(90);
    EXPECT_EQ(list(), 401);
    account.now -= std::chrono::days(1);  // forgotten, not merely refused
    EXPECT_EQ(list(), 401);
}

// Deleted items stay listed but leave room under the cap.
TEST_P(ServiceOnEitherStore, DeletedItemsDoNotCountTowardTheCap) {
    auto made = account();
    SignedIn& account = *made;
    for (int64_t i = 0; i < Hub::maxItemsPerAccount; ++i) ASSERT_EQ(account.put("n" + std::to_string(i)), 200) << i;
    EXPECT_EQ(account.put("one-more"), 507);
    EXPECT_EQ(account.put("n7"), 200) << "replacing an item adds none";
    auto remove = [&](const std::string& id) {
        return account.service->handle(signedIn("DELETE", "/v1/sync/notes/" + id, account.token)).status;
    };
    ASSERT_EQ(remove("n1"), 200);
    ASSERT_EQ(remove("n1"), 200);
    EXPECT_EQ(account.put("one-more"), 200);
    EXPECT_EQ(account.put("n1"), 507) << "a deleted item written again counts again";
    ASSERT_EQ(remove("n2"), 200);
    EXPECT_EQ(account.put("n1"), 200);
}

// Statements queued on PostgreSQL run, in order, with the next one sent; an
// error among them comes from that call, and the transaction is then undone
// whole, the connection fit for the next.
TEST(HubPostgres, QueuedStatementsRunWithTheNextAndTheirErrorComesFromIt) {
    Cluster cluster;
    if (cluster.bin.empty()) GTEST_SKIP() << "PostgreSQL is not installed";
    ASSERT_TRUE(cluster.started);
    auto database = Hub::openPostgres(cluster.address());
    database->execute("CREATE TABLE t (k TEXT PRIMARY KEY)");
    auto count = [&] { return database->query("SELECT count(*) FROM t", {}).at(0).at(0).value(); };

    database->queue("BEGIN");
    database->queue("INSERT INTO t VALUES ($1)", {std::string("a")});
    database->queue("INSERT INTO t VALUES ($1)", {std::string("b")});
    EXPECT_EQ(count(), "2") << "queued statements run before the one that sends them";
    database->queue("INSERT INTO t VALUES ($1)", {std::string("c")});
    database->queue("INSERT INTO t VALUES ($1)", {std::string("a")});  // taken
    database->queue("INSERT INTO t VALUES ($1)", {std::string("d")});
    try {
        database->execute("COMMIT");
        ADD_FAILURE() << "the taken key was not reported";
    } catch (const Hub::ConnectionLost& lost) {
        ADD_FAILURE() << "a refused statement is no lost connection: " << lost.what();
    } catch (const Hub::DatabaseError& refused) {
        EXPECT_NE(std::string(refused.what()).find("duplicate key"), std::string::npos) << refused.what();
    }
    database->execute("ROLLBACK");
    EXPECT_EQ(count(), "0") << "nothing of the failed transaction stays";

    database->queue("BEGIN");
    database->queue("INSERT INTO t VALUES ($1)", {std::string("e")});
    database->execute("COMMIT");
    EXPECT_EQ(count(), "1");
}

// Statements sent together outside a transaction are one transaction of
// their own: kept together once answered, undone together on an error.
TEST(HubPostgres, StatementsSentTogetherOutsideATransactionStandOrFallTogether) {
    Cluster cluster;
    if (cluster.bin.empty()) GTEST_SKIP() << "PostgreSQL is not installed";
    ASSERT_TRUE(cluster.started);
    auto database = Hub::openPostgres(cluster.address());
    auto other = Hub::openPostgres(cluster.address());
    database->execute("CREATE TABLE t (k TEXT PRIMARY KEY)");
    auto insert = [](const char* key) { return Hub::Query{"INSERT INTO t VALUES ($1)", {std::string(key)}}; };
    auto count = [&] { return other->query("SELECT count(*) FROM t", {}).at(0).at(0).value(); };

    database->queryEach({insert("a"), insert("b")});
    EXPECT_EQ(count(), "2") << "committed with their answer";
    EXPECT_THROW(database->queryEach({insert("c"), insert("a"), insert("d")}), Hub::DatabaseError);
    EXPECT_EQ(count(), "2") << "nothing of the failed exchange stays";
    database->queryEach({insert("c")});
    EXPECT_EQ(count(), "3") << "the connection is fit for the next";
}

// A PUT that waits for its account's lock reads the items as the holder left
// them: the holder, gated, writes the same item first, so the PUT replaces it
// and the account's count stays at one.
TEST(HubPostgres, APutWaitingForItsAccountSeesWhatTheHolderWrote) {
    Cluster cluster;
    if (cluster.bin.empty()) GTEST_SKIP() << "PostgreSQL is not installed";
    ASSERT_TRUE(cluster.started);
    SignedIn account(cluster);
    auto holder = Hub::openPostgres(cluster.address());
    auto watcher = Hub::openPostgres(cluster.address());
    holder->queue("BEGIN");
    holder->query("SELECT 1 FROM accounts WHERE login = 'anna@example.org' FOR NO KEY UPDATE");
    holder->query("INSERT INTO items VALUES ('anna@example.org', 'notes', 'x', '\"x\"', 1, 0, 1)");
    holder->query("UPDATE accounts SET seq = 1, items = 1 WHERE login = 'anna@example.org'");
    auto put = std::async(std::launch::async, [&] { return account.put("x"); });
    auto waiting = [&] {
        return watcher->query("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'", {}).at(0).at(0) ==
               "1";
    };
    for (int i = 0; i < 500 && !waiting(); ++i) std::this_thread::sleep_for(20ms);
    ASSERT_TRUE(waiting()) << "the PUT never waited for the account";
    holder->execute("COMMIT");
    EXPECT_EQ(put.get(), 200);
    auto row = watcher->query("SELECT seq, items FROM accounts WHERE login = 'anna@example.org'", {});
    EXPECT_EQ(row.at(0).at(0), "2");
    EXPECT_EQ(row.at(0).at(1), "1") << "the item was counted twice";
}

// PUTs that wait for a transaction go in the next one together, each
// answered once it commits; when one of them fails, the others are stored
// each on its own. Gate: the only transaction allowed at once waits for the
// test's lock on the account while three more PUTs queue behind it.
TEST(HubPostgres, WaitingPutsCommitTogetherAndABadOneFailsOnlyItself) {
    Cluster cluster;
    if (cluster.bin.empty()) GTEST_SKIP() << "PostgreSQL is not installed";
    ASSERT_TRUE(cluster.started);
    SignedIn account(cluster);
    Hub::PostgresPuts puts(*account.store, 1);
    auto holder = Hub::openPostgres(cluster.address());
    auto watcher = Hub::openPostgres(cluster.address());
    int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(account.now.time_since_epoch()).count();
    auto put = [&](const std::string& id, const std::string& blob = "\"x\"") {
        return std::async(std::launch::async, [&, id, blob] {
            return puts.put({Hub::Secrets::digest(account.token), "notes", id, blob, 1}, now);
        });
    };
    auto xmins = [&](const std::string& ids) {
        return watcher->query("SELECT count(DISTINCT xmin::TEXT) FROM items WHERE id = ANY ($1::TEXT[])", {ids})
            .at(0)
            .at(0)
            .value();
    };
    auto round = [&](const std::vector<std::pair<std::string, std::string>>& queued) {
        holder->queue("BEGIN");
        holder->query("SELECT 1 FROM accounts FOR NO KEY UPDATE");
        auto first = put("first-" + queued[0].first);
        auto locked = [&] {
            return watcher->query("SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock'", {})
                       .at(0)
                       .at(0) == "1";
        };
        for (int i = 0; i < 500 && !locked(); ++i) std::this_thread::sleep_for(20ms);
        std::vector<std::future<Hub::PostgresPuts::Result>> answers;
        for (const auto& [id, blob] : queued) answers.push_back(put(id, blob));
        for (int i = 0; i < 500 && puts.waiting() < queued.size(); ++i) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(puts.waiting(), queued.size()) << "the PUTs did not queue behind the gate";
        holder->execute("COMMIT");
        EXPECT_EQ(first.get().outcome, Hub::PostgresPuts::Outcome::stored);
        return answers;
    };

    auto together = round({{"a", "\"a\""}, {"b", "\"b\""}, {"c", "\"c\""}});
    for (auto& answer : together) EXPECT_EQ(answer.get().outcome, Hub::PostgresPuts::Outcome::stored);
    EXPECT_EQ(xmins("{a,b,c}"), "1") << "not one transaction";

    auto mixed = round({{"d", "\"d\""}, {"bad", "\"\xff\""}, {"e", "\"e\""}});
    EXPECT_EQ(mixed[0].get().outcome, Hub::PostgresPuts::Outcome::stored);
    EXPECT_THROW(mixed[1].get(), Hub::DatabaseError);
    EXPECT_EQ(mixed[2].get().outcome, Hub::PostgresPuts::Outcome::stored);
    EXPECT_EQ(xmins("{d,e}"), "2");
    auto row = watcher->query("SELECT seq, items FROM accounts", {});
    EXPECT_EQ(row.at(0).at(0), "7");
    EXPECT_EQ(row.at(0).at(1), "7");
}

// One host picks its IPv6 addresses from a whole /64: fresh addresses in it
// do not bring fresh attempts, while a neighbouring network keeps its own.
TEST(HubService, SignInsFromOneIPv6NetworkShareTheirCount) {
    SignedIn account;
    auto signIn = [&](const std::string& address, const std::string& key) {
        Hub::Request request =
            post("/v1/auth/login", {{"login", "anna@example.org"}, {"password", key}, {"device", "d"}});
        request.client = address;
        return account.service->handle(request).status;
    };
    for (int i = 0; i < 10; ++i) ASSERT_EQ(signIn("2001:db8:1:2::" + std::to_string(i + 1), "guess"), 401) << i;
    EXPECT_EQ(signIn("2001:db8:1:2:ffff:ffff:ffff:ffff", "guess"), 429);
    EXPECT_EQ(signIn("2001:db8:1:2::77", "k"), 429);
    EXPECT_EQ(signIn("2001:db8:1:3::1", "k"), 200);
    EXPECT_EQ(signIn("::ffff:192.0.2.7", "k"), 200);
}

// Work that fails inside a batch undoes only itself: the batch is held open
// by a gate until the other two pieces of work have queued behind it.
TEST(HubStore, AFailingRequestInABatchUndoesOnlyItself) {
    Sandbox folder{"quorvel-hub-test"};
    auto store = Hub::Store::sqlite(folder.path / "hub.sqlite3");
    std::promise<void> gateOpen, gateEntered;
    auto gate = std::async(std::launch::async, [&] {
        store->run([&](Hub::Database&) {
            gateEntered.set_value();
            gateOpen.get_future().wait();
        });
    });
    gateEntered.get_future().wait();
    auto failing = std::async(std::launch::async, [&] {
        store->run([](Hub::Database& database) {
            database.query("INSERT INTO invites (code_hash) VALUES ('failing')");
            throw std::runtime_error("refused");
        });
    });
    auto passing = std::async(std::launch::async, [&] {
        store->run([](Hub::Database& database) { database.query("INSERT INTO invites (code_hash) VALUES ('kept')"); });
    });
    std::this_thread::sleep_for(200ms);  // both queued behind the gate
    gateOpen.set_value();
    gate.get();
    EXPECT_THROW(failing.get(), std::runtime_error);
    passing.get();
    auto rows = store->run(
        [](Hub::Database& database) { return database.query("SELECT code_hash FROM invites ORDER BY code_hash"); });
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "kept");
}

}  // namespace
