#include "hub/Service.h"

#include <charconv>
#include <limits>

#include "hub/Limits.h"
#include "hub/Secrets.h"
#include "platform/JsonDepth.h"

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

// A string member of at most `limit` bytes, with no control characters when
// `plain` (logins are kept as database text, which cannot hold a NUL).
std::optional<std::string> member(const Json& body, const char* key, size_t limit, bool plain) {
    auto found = body.find(key);
    if (found == body.end() || !found->is_string()) return std::nullopt;
    const std::string& text = found->get_ref<const std::string&>();
    if (text.size() > limit) return std::nullopt;
    if (plain) {
        for (unsigned char c : text) {
            if (c < 0x20 || c == 0x7f) return std::nullopt;
        }
    }
    return text;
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

std::optional<std::string> signedInLogin(Database& database, const std::string& token) {
    auto rows = database.query("SELECT login FROM tokens WHERE token_hash = $1", {Secrets::digest(token)});
    if (rows.empty() || !rows[0][0]) return std::nullopt;
    return rows[0][0];
}

// Stores a new session for `login` and keeps only the newest ones.
std::string issueToken(Database& database, const std::string& login, const std::string& device, int64_t now) {
    std::string token = Secrets::newToken();
    database.query("INSERT INTO tokens (token_hash, login, device_json, created) VALUES ($1, $2, $3, $4)",
                   {Secrets::digest(token), login, Json(device).dump(), now});
    database.query(
        "DELETE FROM tokens WHERE login = $1 AND token_hash NOT IN "
        "(SELECT token_hash FROM tokens WHERE login = $1 ORDER BY created DESC, token_hash LIMIT $2)",
        {login, maxTokensPerAccount});
    return token;
}

int64_t nextSeq(Database& database, const std::string& login) {
    auto rows = database.query("UPDATE accounts SET seq = seq + 1 WHERE login = $1 RETURNING seq", {login});
    if (rows.empty()) throw DatabaseError("no account for a signed-in token");
    return integer(rows[0][0]);
}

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

}  // namespace

Service::Service(Store& store, Clock clock) : store_(store), clock_(std::move(clock)) {}

int64_t Service::now() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch()).count();
}

bool Service::hashesKey(const Request& request) {
    return request.path == "/v1/auth/register" || request.path == "/v1/auth/login";
}

Reply Service::handle(const Request& request) {
    const std::string& path = request.path;
    auto needs = [&](const char* method) { return request.method == method; };
    auto objectBody = [&]() { return parseObject(request.body); };

    if (path == "/v1/auth/register" || path == "/v1/auth/login") {
        if (!needs("POST")) return error(405, "Метод не поддерживается");
        auto body = objectBody();
        if (!body) return badRequest("тело должно быть JSON-объектом");
        return path == "/v1/auth/register" ? registerAccount(*body) : login(*body);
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
    auto login = member(body, "login", maxLoginLength, true);
    auto key = member(body, "password", maxKeyLength, false);
    auto invite = member(body, "invite", maxKeyLength, false);
    auto device = member(body, "device", maxDeviceLength, false);
    if (!login || login->empty() || !key || key->empty() || !invite || !device) {
        return badRequest("нужны строки «login», «password», «invite» и «device»");
    }
    // Hashed before anything is looked up, so every answer takes as long.
    std::string keyHash = Secrets::hashKey(*key);
    int64_t time = now();
    return store_.run([&](Database& database) -> Reply {
        std::string inviteHash = Secrets::digest(*invite);
        auto invites = database.query("SELECT used FROM invites WHERE code_hash = $1", {inviteHash});
        if (invites.empty() || integer(invites[0][0]) != 0) return error(403, "Неверный ключ регистрации");
        if (!database.query("SELECT 1 FROM accounts WHERE login = $1", {*login}).empty()) {
            return error(409, "Такой логин уже занят");
        }
        database.query("INSERT INTO accounts (login, key_hash, created) VALUES ($1, $2, $3)", {*login, keyHash, time});
        database.query("UPDATE invites SET used = $2 WHERE code_hash = $1", {inviteHash, time});
        std::string token = issueToken(database, *login, *device, time);
        return Reply{200, Json{{"token", token}, {"email", *login}}};
    });
}

Reply Service::login(const Json& body) {
    auto login = member(body, "login", maxLoginLength, true);
    auto key = member(body, "password", maxKeyLength, false);
    auto device = member(body, "device", maxDeviceLength, false);
    if (!login || !key || !device) return badRequest("нужны строки «login», «password» и «device»");
    int64_t time = now();
    int64_t windowStart = time - std::chrono::duration_cast<std::chrono::milliseconds>(failedLoginWindow).count();

    struct Found {
        bool limited = false;
        std::optional<std::string> keyHash;
    };
    Found found = store_.run([&](Database& database) {
        Found result;
        auto failures = database.query("SELECT COUNT(*) FROM failures WHERE login = $1 AND at > $2",
                                       {*login, windowStart});
        result.limited = integer(failures[0][0]) >= maxFailedLogins;
        auto accounts = database.query("SELECT key_hash FROM accounts WHERE login = $1", {*login});
        if (!accounts.empty()) result.keyHash = accounts[0][0];
        return result;
    });
    if (found.limited) return error(429, "Слишком много попыток, подождите несколько минут");

    // An unknown login costs one hash as well, so it cannot be told apart by time.
    bool matches = false;
    if (found.keyHash) {
        matches = Secrets::keyMatches(*key, *found.keyHash);
    } else {
        Secrets::spendKeyCheck(*key);
    }
    return store_.run([&](Database& database) -> Reply {
        if (!matches) {
            database.query("DELETE FROM failures WHERE at <= $1", {windowStart});
            database.query("INSERT INTO failures (login, at) VALUES ($1, $2)", {*login, time});
            return error(401, "Неверный логин или пароль");
        }
        database.query("DELETE FROM failures WHERE login = $1", {*login});
        std::string token = issueToken(database, *login, *device, time);
        return Reply{200, Json{{"token", token}, {"email", *login}}};
    });
}

Reply Service::logout(const std::string& token) {
    return store_.run([&](Database& database) -> Reply {
        auto rows = database.query("DELETE FROM tokens WHERE token_hash = $1 RETURNING login", {Secrets::digest(token)});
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
    int64_t updatedAt = updated->get<int64_t>();
    std::string blobJson = blob->dump();

    // Three statements: each is a round trip to PostgreSQL.
    return store_.run([&](Database& database) -> Reply {
        auto found = database.query(
            "SELECT login, (SELECT 1 FROM items WHERE items.login = tokens.login AND collection = $2 AND id = $3) "
            "FROM tokens WHERE token_hash = $1",
            {Secrets::digest(token), collection, id});
        if (found.empty() || !found[0][0]) return unauthorized;
        const std::string& login = *found[0][0];
        int64_t added = found[0][1] ? 0 : 1;
        auto counted = database.query(
            "UPDATE accounts SET seq = seq + 1, items = items + $2 WHERE login = $1 AND items + $2 <= $3 "
            "RETURNING seq",
            {login, added, maxItemsPerAccount});
        if (counted.empty()) return error(507, "Слишком много записей в учётной записи");
        int64_t seq = integer(counted[0][0]);
        database.query(
            "INSERT INTO items (login, collection, id, blob_json, updated, deleted, seq) "
            "VALUES ($1, $2, $3, $4, $5, 0, $6) "
            "ON CONFLICT (login, collection, id) DO UPDATE SET "
            "blob_json = excluded.blob_json, updated = excluded.updated, deleted = 0, seq = excluded.seq",
            {login, collection, id, blobJson, updatedAt, seq});
        return Reply{200, Json{{"seq", seq}}};
    });
}

Reply Service::remove(const std::string& token, const std::string& collection, const std::string& id) {
    int64_t time = now();
    return store_.run([&](Database& database) -> Reply {
        auto login = signedInLogin(database, token);
        if (!login) return unauthorized;
        auto rows = database.query("SELECT deleted, seq FROM items WHERE login = $1 AND collection = $2 AND id = $3",
                                   {*login, collection, id});
        if (rows.empty()) return error(404, "Нет такой записи");
        if (integer(rows[0][0]) != 0) return Reply{200, Json{{"seq", integer(rows[0][1])}}};
        // The blob goes; the id stays listed so other devices learn of the deletion.
        int64_t seq = nextSeq(database, *login);
        database.query(
            "UPDATE items SET deleted = 1, blob_json = '\"\"', updated = $4, seq = $5 "
            "WHERE login = $1 AND collection = $2 AND id = $3",
            {*login, collection, id, time, seq});
        return Reply{200, Json{{"seq", seq}}};
    });
}

Reply Service::list(const std::string& token, const std::string& collection, const std::string& query) {
    auto since = queryNumber(query, "since", 0);
    auto limit = queryNumber(query, "limit", maxListLimit);
    if (!since || !limit) return badRequest("«since» и «limit» должны быть неотрицательными целыми");
    int64_t pageSize = std::min(*limit, maxListLimit);
    return store_.run([&](Database& database) -> Reply {
        auto login = signedInLogin(database, token);
        if (!login) return unauthorized;
        auto rows = database.query(
            "SELECT id, blob_json, updated, deleted, seq FROM items "
            "WHERE login = $1 AND collection = $2 AND seq > $3 ORDER BY seq LIMIT $4",
            {*login, collection, *since, pageSize});
        Json items = Json::array();
        int64_t next = *since;
        for (const Row& row : rows) {
            int64_t seq = integer(row[4]);
            items.push_back(Json{{"id", *row[0]},
                                 {"blob", Json::parse(*row[1])},
                                 {"updated", integer(row[2])},
                                 {"deleted", integer(row[3]) != 0},
                                 {"seq", seq}});
            next = seq;
        }
        return Reply{200, Json{{"items", std::move(items)}, {"next", next}}};
    });
}

std::vector<std::string> Service::invite(int count) {
    std::vector<std::string> codes;
    for (int i = 0; i < count; ++i) codes.push_back(Secrets::newInviteCode());
    store_.run([&](Database& database) {
        for (const std::string& code : codes) {
            database.query("INSERT INTO invites (code_hash) VALUES ($1)", {Secrets::digest(code)});
        }
    });
    return codes;
}

}  // namespace Hub
