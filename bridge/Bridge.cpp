/*
 * Turns the page's JSON requests into calls on the Engine or the Desktop and sees to the reply.
 * handle checks the body, looks the name up in the methods table, packs the arguments and the
 * callback into a Request and runs the entry it found. An entry that calls answer or answerLater
 * takes charge of the reply; for the others handle sends null once they return. Events travel the
 * other way: eventScript wraps a name and a payload in a script for the page.
 */
#include "bridge/Bridge.h"

#include <cmath>
#include <map>
#include <string_view>

#include "engine/Engine.h"
#include "platform/Crypto.h"

namespace {

// Limits "open", where each file may start an application: an entry with 25 files opens the first
// 10. "reveal" passes the whole list.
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
    // Only floating-point values need the test: 3.0 passes, 3.5 does not. Infinity equals its own
    // trunc, so isfinite has to exclude it separately.
    if (value->is_number_float()) {
        double real = value->get<double>();
        if (!std::isfinite(real) || std::trunc(real) != real) return std::nullopt;
    }
    return integerAt(args, key);
}

// One request on its way through a method. A method that does not answer is
// answered with null when it returns.
struct Request {
    // The references point at the Bridge's members and at a local of handle, so a Request must not
    // outlive that call. A callback that runs later may keep only its copy of reply.
    Engine& engine;
    Desktop& desktop;
    const Json& args;
    Bridge::Reply reply;
    bool replied = false;

    void answer(const Json& result, const std::optional<std::string>& error = std::nullopt) {
        replied = true;
        reply(result, error);
    }
    // For a method whose answer comes after it returned (a sign-in).
    Bridge::Reply answerLater() {
        // Marks the request as answered although nothing was sent yet, which stops handle from
        // adding its null. Whoever takes the copy owes the page one call.
        replied = true;
        return reply;
    }
    std::string text(const char* key) const { return stringAt(args, key).value_or(""); }
    std::string id() const { return text("id"); }
};

using Method = void (*)(Request&);

// Shared by login and registration: login passes nullopt as the invite, registration passes the
// text, which is an empty string when the page gave none.
void signIn(Request& request, std::optional<std::string> invite) {
    std::string password = request.text("password");
    request.engine.signIn(
        request.text("login"), password, std::move(invite),
        [reply = request.answerLater()](const std::optional<std::string>& error) { reply(nullptr, error); });
    // This has to come after the call, because signIn is still given the real password by the line
    // above.
    Crypto::wipe(password);
}

// The page's methods, by name.
const std::map<std::string_view, Method> methods = {
    {"state", [](Request& r) { r.answer(r.engine.snapshot()); }},
    {"pick", [](Request& r) { r.desktop.pick(stringAt(r.args, "kind").value_or("files")); }},
    {"remove", [](Request& r) { r.engine.remove(wholeAt(r.args, "index").value_or(-1)); }},
    {"clear", [](Request& r) { r.engine.clear(); }},
    {"send", [](Request& r) { r.engine.send(r.text("peer"), stringAt(r.args, "text")); }},
    {"connect", [](Request& r) { r.engine.connect(r.text("address")); }},
    {"cancel", [](Request& r) { r.engine.cancel(r.id()); }},
    {"answer",
     [](Request& r) {
         // A missing flag counts as false, so an incomplete message declines the offer and grants
         // no trust.
         r.engine.answer(r.id(), booleanAt(r.args, "accept").value_or(false),
                         booleanAt(r.args, "trust").value_or(false));
     }},
    {"open",
     [](Request& r) {
         // An entry without files gives an empty list, and then the desktop is not called at all;
         // the page still gets its null.
         std::vector<std::string> locations = texts(r.engine.location(r.id()));
         if (locations.size() > openedAtMost) locations.resize(openedAtMost);
         if (!locations.empty()) r.desktop.open(locations);
     }},
    {"reveal",
     [](Request& r) {
         std::vector<std::string> locations = texts(r.engine.location(r.id()));
         if (!locations.empty()) r.desktop.reveal(locations);
     }},
    {"copy",
     [](Request& r) {
         // A text in history is copied whole by its entry's id: the state
         // carries only its start.
         std::optional<std::string> whole;
         // Without an id, or when the engine has no text for it, the copy falls back to the "text"
         // argument.
         if (!r.id().empty()) whole = r.engine.messageText(r.id());
         r.desktop.copy(whole ? *whole : r.text("text"));
     }},
    {"paste", [](Request& r) { r.answer(r.desktop.paste()); }},
    {"resend", [](Request& r) { r.engine.resend(r.id()); }},
    {"history.remove", [](Request& r) { r.engine.forget(r.id()); }},
    {"history.clear", [](Request& r) { r.engine.forget(std::nullopt); }},
    {"set",
     [](Request& r) {
         std::optional<std::string> key = stringAt(r.args, "key");
         const Json* value = valueAt(r.args, "value");
         // Without both a key and a value nothing is set, and the page still receives null and no
         // error.
         if (key && value) r.engine.set(*key, *value);
     }},
    {"folder", [](Request& r) { r.desktop.chooseFolder(); }},
    {"untrust", [](Request& r) { r.engine.untrust(r.id()); }},
    {"account.login", [](Request& r) { signIn(r, std::nullopt); }},
    {"account.register", [](Request& r) { signIn(r, r.text("invite")); }},
    {"account.logout", [](Request& r) { r.engine.signOut(); }},
    {"account.connect",
     [](Request& r) {
         // An exception from connectHub becomes the error text of the reply. Success gives an
         // object in either case: {"invite": ...} when there is one, otherwise {}.
         try {
             std::optional<std::string> invite = r.engine.connectHub(r.text("line"));
             r.answer(invite ? Json{{"invite", *invite}} : Json::object());
         } catch (const std::exception& failure) {
             r.answer(nullptr, std::string(failure.what()));
         }
     }},
    {"account.disconnect", [](Request& r) { r.engine.disconnectHub(); }},
    {"theme",
     [](Request& r) {
         // {"system": true} follows the system again; otherwise "dark", which
         // counts as true unless it is the Boolean false.
         if (booleanAt(r.args, "system") == true) r.desktop.theme(std::nullopt);
         else r.desktop.theme(booleanAt(r.args, "dark").value_or(true));
     }},
};

}  // namespace

// Only references are kept, so the engine and the desktop must outlive the Bridge.
Bridge::Bridge(Engine& engine, Desktop& desktop) : engine_(engine), desktop_(desktop) {}

void Bridge::handle(const Json& body, Reply reply) {
    if (!body.is_object() || body.empty()) return reply(nullptr, "bad message");
    std::optional<std::string> name = stringAt(body, "method");
    if (!name) return reply(nullptr, "bad message");
    auto method = methods.find(*name);
    if (method == methods.end()) return reply(nullptr, "unknown method");
    const Json* given = valueAt(body, "args");
    // Missing arguments, or ones that are not an object, become an empty object, so each method
    // meets its usual defaults. The copy lives in this frame, which is what Request::args refers
    // to.
    const Json args = given && given->is_object() ? *given : Json::object();
    // reply is moved away here; from this line on only request.reply may be called.
    Request request{engine_, desktop_, args, std::move(reply)};
    method->second(request);
    if (!request.replied) request.reply(nullptr, std::nullopt);
}

std::string Bridge::eventScript(const std::string& name, const Json& payload) {
    // Name and payload go into one array that the script spreads into arguments: "state" with
    // {"a":1} ends as window.__zint(...["state",{"a":1}]). The && in the script skips the call
    // while the page has not defined the function.
    Bytes serialised = json(Json::array({name, payload}));
    if (serialised.empty()) return {};
    return "window.__zint && window.__zint(..." + std::string(serialised.begin(), serialised.end()) + ")";
}
