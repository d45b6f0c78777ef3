#include "bridge/Bridge.h"

#include <cmath>

#include "engine/Engine.h"
#include "platform/Crypto.h"

namespace {

constexpr std::size_t openedAtMost = 10;

std::vector<std::string> texts(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> result;
    for (const auto& path : paths) result.push_back(path.string());
    return result;
}

// An integer argument: a number without a fraction. Anything else, 1.5
// included, is of another type and leaves the caller's default.
std::optional<std::int64_t> wholeAt(const Json& args, std::string_view key) {
    const Json* value = valueAt(args, key);
    if (!value || !value->is_number()) return std::nullopt;
    if (value->is_number_float()) {
        double real = value->get<double>();
        if (!std::isfinite(real) || std::trunc(real) != real) return std::nullopt;
    }
    return integerAt(args, key);
}

}  // namespace

Bridge::Bridge(Engine& engine, Desktop& desktop) : engine_(engine), desktop_(desktop) {}

void Bridge::handle(const Json& body, Reply reply) {
    if (!body.is_object() || body.empty()) return reply(nullptr, "bad message");
    std::optional<std::string> method = stringAt(body, "method");
    if (!method) return reply(nullptr, "bad message");
    const Json* given = valueAt(body, "args");
    const Json args = given && given->is_object() ? *given : Json::object();
    const std::string id = stringAt(args, "id").value_or("");
    auto text = [&](const char* key) { return stringAt(args, key).value_or(""); };
    const std::string& name = *method;

    if (name == "state") return reply(engine_.snapshot(), std::nullopt);
    if (name == "pick") {
        desktop_.pick(stringAt(args, "kind").value_or("files"));
    } else if (name == "remove") {
        engine_.remove(wholeAt(args, "index").value_or(-1));
    } else if (name == "clear") {
        engine_.clear();
    } else if (name == "send") {
        engine_.send(text("peer"), stringAt(args, "text"));
    } else if (name == "connect") {
        engine_.connect(text("address"));
    } else if (name == "cancel") {
        engine_.cancel(id);
    } else if (name == "answer") {
        engine_.answer(id, booleanAt(args, "accept").value_or(false), booleanAt(args, "trust").value_or(false));
    } else if (name == "open") {
        std::vector<std::string> locations = texts(engine_.location(id));
        if (locations.size() > openedAtMost) locations.resize(openedAtMost);
        if (!locations.empty()) desktop_.open(locations);
    } else if (name == "reveal") {
        std::vector<std::string> locations = texts(engine_.location(id));
        if (!locations.empty()) desktop_.reveal(locations);
    } else if (name == "copy") {
        // A text in history is copied whole by its entry's id: the state
        // carries only its start.
        std::optional<std::string> whole;
        if (!id.empty()) whole = engine_.messageText(id);
        desktop_.copy(whole ? *whole : text("text"));
    } else if (name == "paste") {
        return reply(desktop_.paste(), std::nullopt);
    } else if (name == "resend") {
        engine_.resend(id);
    } else if (name == "history.remove") {
        engine_.forget(id);
    } else if (name == "history.clear") {
        engine_.forget(std::nullopt);
    } else if (name == "set") {
        std::optional<std::string> key = stringAt(args, "key");
        const Json* value = valueAt(args, "value");
        if (key && value) engine_.set(*key, *value);
    } else if (name == "folder") {
        desktop_.chooseFolder();
    } else if (name == "untrust") {
        engine_.untrust(id);
    } else if (name == "account.login" || name == "account.register") {
        std::optional<std::string> invite;
        if (name == "account.register") invite = text("invite");
        std::string password = text("password");
        engine_.signIn(text("login"), password, invite, [reply](const std::optional<std::string>& error) {
            reply(nullptr, error);
        });
        Crypto::wipe(password);
        return;
    } else if (name == "account.logout") {
        engine_.signOut();
    } else if (name == "account.connect") {
        try {
            std::optional<std::string> invite = engine_.connectHub(text("line"));
            return reply(invite ? Json{{"invite", *invite}} : Json::object(), std::nullopt);
        } catch (const std::exception& failure) {
            return reply(nullptr, std::string(failure.what()));
        }
    } else if (name == "account.disconnect") {
        engine_.disconnectHub();
    } else if (name == "theme") {
        // {"system": true} follows the system again; otherwise "dark", which
        // counts as true unless it is the Boolean false.
        if (booleanAt(args, "system") == true) desktop_.theme(std::nullopt);
        else desktop_.theme(booleanAt(args, "dark").value_or(true));
    } else {
        return reply(nullptr, "unknown method");
    }
    reply(nullptr, std::nullopt);
}

std::string Bridge::eventScript(const std::string& name, const Json& payload) {
    Bytes serialised = json(Json::array({name, payload}));
    if (serialised.empty()) return {};
    return "window.__zint && window.__zint(..." + std::string(serialised.begin(), serialised.end()) + ")";
}
