#include "hub/Service.h"

#include <charconv>
#include <limits>

#include "hub/Limits.h"
#include "hub/Secrets.h"
#include "hub/Sessions.h"
#include "hub/SignInLimit.h"
#include "platform/JsonDepth.h"
#include "platform/Unicode.h"

// Every transaction takes its rows in one order, so that hub processes sharing
// a database never wait for each other in a circle: sign-in counts (a login's
// own before its address's), then the invitation, then the account's row, then
// its sessions and items. The account's row is the lock of everything the
// account holds; a request touches one account only.

namespace Hub {
namespace {

using Json = nlohmann::json;

Reply error(int status, const std::string& message) { return Reply{status, Json{{"error", message}}}; }

Reply badRequest(const std::string& what) { return error(400, "Неверный запрос: " + what); }

const Reply unauthorized{401, Json{{"error", "Нужно войти заново"}}};

// Collection names and item ids go into paths and keys: a short, plain alphabet.
bool validName(const std::string& name) {
    if (name.empty() || name.size() > maxNameLength) return false;
    for (char c : name) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
                     c == '_' || c == '-';
        if (!plain) return false;
    }
    return true;
}

std::optional<Json> parseObject(const std::string& body) {
    if (!JsonDepth::within(body)) return std::nullopt;
    Json parsed = Json::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

// A string member of at most `limit` bytes.
std::optional<std::string> member(const Json& body, const char* key, size_t limit) {
    auto found = body.find(key);
    if (found == body.end() || !found->is_string()) return std::nullopt;
    const std::string& text = found->get_ref<const std::string&>();
    if (text.size() > limit) return std::nullopt;
    return text;
}

// Without control characters: logins are kept as database text, which cannot
// hold a NUL.
bool plainText(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c == 0x7f) return false;
    }
    return true;
}

std::optional<std::string> bearer(const std::optional<std::string>& authorization) {
    if (!authorization) return std::nullopt;
    static const std::string scheme = "bearer ";
    if (authorization->size() <= scheme.size()) return std::nullopt;
    for (size_t i = 0; i < scheme.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>((*authorization)[i])) != scheme[i]) return std::nullopt;
    }
    return authorization->substr(scheme.size());
}

// A refusal found half-way through a transaction: its changes are undone and
// this is the answer.
struct Refusal {
    Reply reply;
};

template <typename Work>
Reply transact(Store& store, Work work, Store::Repeat repeat = Store::Repeat::unsafe) {
    try {
        return store.run(work, repeat);
    } catch (const Refusal& refusal) {
        return refusal.reply;
    }
}

// Runs `work` on the item `collection`/`id` of the account `token` signs in.
// The account's row comes first: it orders the account's sequence numbers and
// makes what is read of its items stay true to the commit. Storing or deleting
// an item once more changes nothing a client relies on, so a connection lost
// during the commit is tried once more.
template <typename Work>
Reply changeItem(Store& store, const std::string& token, const std::string& collection, const std::string& id,
                 int64_t time, Work work) {
    return transact(
        store,
        [&](Database& database) -> Reply {
            auto change = Sessions::beginChange(database, token, time, collection, id);
            if (!change) return unauthorized;
            return work(database, *change);
        },
        Store::Repeat::safe);
}

const Reply tooManyAttempts{429, Json{{"error", "Слишком много попыток, подождите несколько минут"}}};

// A non-negative decimal number of the query, `fallback` when absent.
std::optional<int64_t> queryNumber(const std::string& query, const std::string& key, int64_t fallback) {
    size_t start = 0;
    while (start <= query.size()) {
        size_t end = query.find('&', start);
        if (end == std::string::npos) end = query.size();
        std::string pair = query.substr(start, end - start);
        if (pair.compare(0, key.size() + 1, key + "=") == 0) {
            std::string text = pair.substr(key.size() + 1);
            int64_t value = 0;
            auto [last, failed] = std::from_chars(text.data(), text.data() + text.size(), value);
            if (text.empty() || failed != std::errc() || last != text.data() + text.size() || value < 0) {
                return std::nullopt;
            }
            return value;
        }
        start = end + 1;
    }
    return fallback;
}

const Reply itemsFull = error(507, "Слишком много записей в учётной записи");

Reply putReply(const PostgresPuts::Result& result) {
    switch (result.outcome) {
    case PostgresPuts::Outcome::stored:
        return Reply{200, Json{{"seq", result.seq}}};
    case PostgresPuts::Outcome::full:
        return itemsFull;
    case PostgresPuts::Outcome::unknownToken:
        break;
    }
    return unauthorized;
}

// SQLite: one writer at a time, inside the batch's transaction.
Reply putInBatch(Database& database, const PostgresPuts::Item& item, const Sessions::Change& change) {
    bool added = !change.stored || change.stored->deleted;
    if (added && change.items >= maxItemsPerAccount) throw Refusal{itemsFull};
    database.query(
        "INSERT INTO items (login, collection, id, blob_json, updated, deleted, seq) "
        "VALUES ($1, $2, $3, $4, $5, 0, $6) "
        "ON CONFLICT (login, collection, id) DO UPDATE SET "
        "blob_json = excluded.blob_json, updated = excluded.updated, deleted = 0, seq = excluded.seq",
        {change.login, item.collection, item.id, item.blobJson, item.updated, change.seq});
    Sessions::finishChange(database, change, change.items + (added ? 1 : 0));
    return Reply{200, Json{{"seq", change.seq}}};
}

}  // namespace

Service::Service(Store& store, Clock clock) : store_(store), clock_(std::move(clock)) {
    if (store.kind() == Database::Kind::postgres) postgresPuts_ = std::make_unique<PostgresPuts>(store);
}

int64_t Service::now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
}

bool Service::hashesKey(const Request& request) {
    return request.path == "/v1/auth/register" || request.path == "/v1/auth/login";
}

std::string Service::normalLogin(const std::string& login) {
    // Spaces and tabs only, as the client trims: a line break is refused.
    size_t first = login.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    size_t last = login.find_last_not_of(" \t");
    return Unicode::lowercase(login.substr(first, last - first + 1));
}

Reply Service::handle(const Request& request) {
    try {
        return route(request);
    } catch (const StoreUnavailable& unavailable) {
        Reply reply = error(503, "База данных сервера недоступна, попробуйте позже");
        reply.retryAfter = unavailable.retryAfter;
        return reply;
    }
}

Reply Service::route(const Request& request) {
    const std::string& path = request.path;
    auto needs = [&](const char* method) { return request.method == method; };
    auto objectBody = [&]() { return parseObject(request.body); };

    if (path == "/v1/auth/register" || path == "/v1/auth/login") {
        if (!needs("POST")) return error(405, "Метод не поддерживается");
        auto body = objectBody();
        if (!body) return badRequest("тело должно быть JSON-объектом");
        return path == "/v1/auth/register" ? registerAccount(*body) : login(*body, request.client);
    }
    if (path == "/v1/logout") {
        if (!needs("POST")) return error(405, "Метод не поддерживается");
        auto token = bearer(request.authorization);
        return token ? logout(*token) : unauthorized;
    }
    static const std::string syncPrefix = "/v1/sync/";
    if (path.compare(0, syncPrefix.size(), syncPrefix) != 0) return error(404, "Нет такого адреса");

    std::string rest = path.substr(syncPrefix.size());
    size_t slash = rest.find('/');
    std::string collection = rest.substr(0, slash);
    std::optional<std::string> id;
    if (slash != std::string::npos) id = rest.substr(slash + 1);
    if (!validName(collection) || (id && !validName(*id))) {
        return badRequest("имя коллекции и записи: до 128 знаков A–Z, a–z, 0–9, «.», «_», «-»");
    }
    bool allowed = id ? (needs("PUT") || needs("DELETE")) : needs("GET");
    if (!allowed) return error(405, "Метод не поддерживается");
    auto token = bearer(request.authorization);
    if (!token) return unauthorized;
    if (!id) return list(*token, collection, request.query);
    if (needs("DELETE")) return remove(*token, collection, *id);
    auto body = objectBody();
    if (!body) return badRequest("тело должно быть JSON-объектом");
    return put(*token, collection, *id, *body);
}

Reply Service::registerAccount(const Json& body) {
    auto given = member(body, "login", maxLoginLength);
    auto key = member(body, "password", maxKeyLength);
    auto invite = member(body, "invite", maxKeyLength);
    auto device = member(body, "device", maxDeviceLength);
    std::string login = given ? normalLogin(*given) : std::string();
    if (login.empty() || !plainText(login) || !key || key->empty() || !invite || !device) {
        return badRequest("нужны строки «login», «password», «invite» и «device»");
    }
    // Hashed before anything is looked up, so every answer takes as long.
    std::string keyHash = Secrets::hashKey(*key);
    int64_t time = now();
    return transact(store_, [&](Database& database) -> Reply {
        // The code is claimed in the statement that checks it: of registrations
        // racing for one code, on any number of hub processes, one gets it.
        auto claimed = database.query("UPDATE invites SET used = $2 WHERE code_hash = $1 AND used = 0 RETURNING used",
                                      {Secrets::digest(*invite), time});
        if (claimed.empty()) return error(403, "Неверный ключ регистрации");
        auto made = database.query(
            "INSERT INTO accounts (login, key_hash, created) VALUES ($1, $2, $3) "
            "ON CONFLICT (login) DO NOTHING RETURNING login",
            {login, keyHash, time});
        // A taken login keeps the code unused.
        if (made.empty()) throw Refusal{error(409, "Такой логин уже занят")};
        std::string token = Sessions::issue(database, login, *device, time);
        return Reply{200, Json{{"token", token}, {"email", login}}};
    });
}

Reply Service::login(const Json& body, const std::string& address) {
    auto given = member(body, "login", maxLoginLength);
    auto key = member(body, "password", maxKeyLength);
    auto device = member(body, "device", maxDeviceLength);
    std::string login = given ? normalLogin(*given) : std::string();
    if (!given || !plainText(login) || !key || !device) {
        return badRequest("нужны строки «login», «password» и «device»");
    }
    int64_t time = now();
    sweepAttempts(time);

    // The attempt counts as failed from here until its key is found right.
    std::optional<std::string> keyHash;
    try {
        keyHash = store_.run([&](Database& database) -> std::optional<std::string> {
            if (!SignInLimit::reserve(database, login, address, time)) throw Refusal{tooManyAttempts};
            auto accounts = database.query("SELECT key_hash FROM accounts WHERE login = $1", {login});
            if (accounts.empty() || !accounts[0][0]) return std::nullopt;
            return accounts[0][0];
        });
    } catch (const Refusal& refusal) {
        return refusal.reply;
    }
    bool matches = false;
    if (keyHash) {
        matches = Secrets::keyMatches(*key, *keyHash);
    } else {
        // An unknown login costs one hash as well, so it cannot be told apart by time.
        Secrets::spendKeyCheck(*key);
    }
    if (!matches) return error(401, "Неверный логин или пароль");
    return transact(store_, [&](Database& database) -> Reply {
        SignInLimit::release(database, login, address);
        if (!Sessions::lockAccount(database, login)) return error(401, "Неверный логин или пароль");
        std::string token = Sessions::issue(database, login, *device, time);
        return Reply{200, Json{{"token", token}, {"email", login}}};
    });
}

// Counts past their window are dropped now and then, in a transaction of their
// own, by whichever sign-in comes along.
void Service::sweepAttempts(int64_t time) {
    int64_t last = lastSweep_.load();
    if (time - last < std::chrono::duration_cast<std::chrono::milliseconds>(failedLoginWindow).count()) return;
    if (!lastSweep_.compare_exchange_strong(last, time)) return;
    store_.run([&](Database& database) { SignInLimit::forgetOld(database, time); });
}

Reply Service::logout(const std::string& token) {
    return transact(store_, [&](Database& database) -> Reply {
        auto rows =
            database.query("DELETE FROM tokens WHERE token_hash = $1 RETURNING login", {Secrets::digest(token)});
        return rows.empty() ? unauthorized : Reply{};
    });
}

Reply Service::put(const std::string& token, const std::string& collection, const std::string& id, const Json& body) {
    auto updated = body.find("updated");
    auto blob = body.find("blob");
    bool updatedValid = updated != body.end() && updated->is_number_integer() &&
                        !(updated->is_number_unsigned() &&
                          updated->get<uint64_t>() > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    if (!updatedValid) return badRequest("«updated» должно быть целым числом");
    if (blob == body.end() || !blob->is_string()) return badRequest("«blob» должно быть строкой");
    if (blob->get_ref<const std::string&>().size() > maxBlobSize) return badRequest("«blob» длиннее 64 КБ");
    PostgresPuts::Item item{Secrets::digest(token), collection, id, blob->dump(), updated->get<int64_t>()};
    int64_t time = now();
    if (postgresPuts_) return putReply(postgresPuts_->put(item, time));
    return changeItem(store_, token, collection, id, time, [&](Database& database, const Sessions::Change& change) {
        return putInBatch(database, item, change);
    });
}

Reply Service::remove(const std::string& token, const std::string& collection, const std::string& id) {
    int64_t time = now();
    return changeItem(store_, token, collection, id, time, [&](Database& database, const Sessions::Change& change) {
        if (!change.stored) throw Refusal{error(404, "Нет такой записи")};
        if (change.stored->deleted) throw Refusal{Reply{200, Json{{"seq", change.stored->seq}}}};
        // The blob goes; the id stays listed so other devices learn of the deletion.
        database.queue(
            "UPDATE items SET deleted = 1, blob_json = '\"\"', updated = $4, seq = $5 "
            "WHERE login = $1 AND collection = $2 AND id = $3",
            {change.login, collection, id, time, change.seq});
        Sessions::finishChange(database, change, change.items - 1);
        return Reply{200, Json{{"seq", change.seq}}};
    });
}

Reply Service::list(const std::string& token, const std::string& collection, const std::string& query) {
    auto since = queryNumber(query, "since", 0);
    auto limit = queryNumber(query, "limit", maxListLimit);
    if (!since || !limit) return badRequest("«since» и «limit» должны быть неотрицательными целыми");
    int64_t pageSize = std::min(*limit, maxListLimit);
    int64_t time = now();
    std::string tokenHash = Secrets::digest(token);
    return store_.read([&](Database& database) -> Reply {
        // The session and the page in one statement: the session's row comes
        // even when no item follows it. "seq > 0", true of every item, lets
        // the listing's index be used.
        auto rows = database.query(
            "SELECT t.used, i.id, i.blob_json, i.updated, i.deleted, i.seq FROM tokens t "
            "LEFT JOIN items i ON i.login = t.login AND i.collection = $2 AND i.seq > $3 AND i.seq > 0 "
            "WHERE t.token_hash = $1 ORDER BY i.seq LIMIT $4",
            {tokenHash, collection, *since, std::max<int64_t>(pageSize, 1)});
        if (rows.empty() || !Sessions::inUse(database, tokenHash, integer(rows[0][0]), time)) return unauthorized;
        Json items = Json::array();
        int64_t next = *since;
        for (const Row& row : rows) {
            if (!row[1] || static_cast<int64_t>(items.size()) == pageSize) break;
            int64_t seq = integer(row[5]);
            items.push_back(Json{{"id", *row[1]},
                                 {"blob", Json::parse(*row[2])},
                                 {"updated", integer(row[3])},
                                 {"deleted", integer(row[4]) != 0},
                                 {"seq", seq}});
            next = seq;
        }
        return Reply{200, Json{{"items", std::move(items)}, {"next", next}}};
    });
}

std::vector<std::string> Service::invite(int count) {
    std::vector<std::string> codes;
    for (int i = 0; i < count; ++i) codes.push_back(Secrets::newInviteCode());
    int64_t time = now();
    store_.run([&](Database& database) {
        for (const std::string& code : codes) {
            database.query("INSERT INTO invites (code_hash, created) VALUES ($1, $2)", {Secrets::digest(code), time});
        }
    });
    return codes;
}

}  // namespace Hub
