/*
 * Builds the engine from its options, wires it to the links and the main queue, and carries out
 * changes of settings and trust. The constructor makes the Core and restores history and typed
 * addresses; start() then opens the links and begins the tick, the sweep and the probes. Other
 * threads come back through a Handle, which checks on the main thread that alive_ still exists
 * before it touches the Engine. Changes end in update(), which gathers them into one delayed
 * changed() call.
 */
#include "engine/Engine.h"

#include <unistd.h>

#include <cstdlib>
#include <map>
#include <string_view>

#include "engine/AccountSync.h"
#include "engine/Admission.h"
#include "engine/Core.h"
#include "engine/Limits.h"
#include "engine/Links.h"
#include "platform/ComputerName.h"
#include "platform/Folders.h"
#include "platform/Paths.h"
#include "platform/Placement.h"
#include "platform/Threads.h"
#include "platform/Unicode.h"
#include "transfer/PartsSweep.h"
#include "transfer/PosixFile.h"

EngineOptions EngineOptions::fromEnvironment(const std::filesystem::path& resources) {
    EngineOptions options;
    options.resources = resources;
    options.support = computeSupportFolder();
    options.service = Account::defaultService();
    options.hubURL = Account::environmentHubURL();
    options.userHubFile = Paths::userConfigFolder() / "Quorvel" / "hub.json";
    std::string suite = "Quorvel";
    if (const char* support = std::getenv("ZINT_SUPPORT")) {
        std::filesystem::path folder = std::filesystem::path(support).lexically_normal();
        // A trailing slash leaves the path without a filename: "/tmp/a/" is cut to "/tmp/a" here,
        // which makes the suite "zint.test.a".
        if (!folder.has_filename()) folder = folder.parent_path();
        suite = "zint.test." + folder.filename().string();
    }
    options.preferences = Preferences::suiteFile(suite);
    // End-to-end tests shorten the two long waits; the product never sets these.
    auto milliseconds = [](const char* name) -> std::optional<std::chrono::milliseconds> {
        const char* value = std::getenv(name);
        if (!value || !*value) return std::nullopt;
        char* end = nullptr;
        long long number = std::strtoll(value, &end, 10);
        // The whole value must be a positive number: "500" counts, while "500ms", "0" and "-5"
        // give nullopt, and value_or below keeps the limit already in the options.
        if (*end != '\0' || number <= 0) return std::nullopt;
        return std::chrono::milliseconds(number);
    };
    options.askLimit = milliseconds("QUORVEL_TEST_ASK_MS").value_or(options.askLimit);
    options.resumeWait = milliseconds("QUORVEL_TEST_RESUME_MS").value_or(options.resumeWait);
    return options;
}

void Engine::Handle::post(std::function<void(Engine&)> task) const {
    // The task is queued with a raw pointer and a weak reference. Expiry is tested when the task
    // runs, not when it is posted, because the Engine may go in between.
    MainQueue::post([engine = engine_, alive = alive_, task = std::move(task)] {
        if (!alive.expired()) task(*engine);
    });
}

Engine::Handle Engine::handle() const { return Handle(const_cast<Engine*>(this), alive_); }

namespace {

std::shared_ptr<Core> makeCore(const EngineOptions& options) {
    std::string name = Platform::computerName();
    if (name.empty()) name = "Mac";
    // Shared ownership lets a connection thread keep the Core after the Engine is destroyed. The
    // constructor of Core also loads the batch records from received.log.
    auto core = std::make_shared<Core>(
        options.preferences, Core::Waits{options.askLimit, options.resumeWait, options.handshakeLimit},
        Identity{loadKey(options.support), name, "mac"}, options.support / "received.log");
    core->placed = options.placed;
    return core;
}

}  // namespace

Engine::Engine(EngineOptions options)
    : options_(std::move(options)),
      core_(makeCore(options_)),
      peers_(options_.netClass),
      history_(core_->defaults, options_.support / "messages"),
      sends_(options_.support / "sends"),
      inbox_(*core_) {
    // Made in the body because the hooks carry a Handle, which needs alive_ to be set up.
    links_ = makeLinks();
    running_.onQuiet([this] { update(); });
    std::vector<std::filesystem::path> hubFiles;
    // The user's file goes into the list ahead of the one in resources, as it is the one that
    // wins. An empty path is left out.
    if (!options_.userHubFile.empty()) hubFiles.push_back(options_.userHubFile);
    hubFiles.push_back(options_.resources / "hub.json");
    account_ = std::make_unique<AccountSync>(options_.service, options_.hubURL, hubFiles);

    core_->defaults.registerDefaults({{"visible", true},
                                      {"accent", "#4f6bed"},
                                      {"theme", "system"},
                                      {"autoTrusted", true},
                                      {"bluetooth", false},
                                      {"cable", false}});
    // A name the user chose replaces the computer's name that makeCore() put into the identity.
    if (std::string stored = core_->defaults.string("name"); !stored.empty()) core_->me.name = stored;
    if (const auto& aside = core_->defaults.setAside())
        notice_ = "Файл настроек не читался, он сохранён как «" + Unicode::validUTF8(aside->filename().string()) +
                  "». Настройки начаты заново";

    history_.load();
    // Sends that an earlier run did not live to finish, the newest on top.
    std::vector<Json> interrupted = sends_.takeInterrupted();
    for (auto entry = interrupted.rbegin(); entry != interrupted.rend(); ++entry) {
        // The text is copied out before the entry is moved from on the next line; the other way
        // round it could be lost.
        std::optional<std::string> text = stringAt(*entry, "text");
        history_.add(std::move(*entry), text);
    }
    // Anything but an array is ignored, and so are elements that are not strings, so a damaged
    // setting costs the typed addresses and not the start.
    if (Json stored = core_->defaults.value("manual"); stored.is_array()) {
        std::vector<std::string> typed;
        for (const Json& address : stored)
            if (address.is_string()) typed.push_back(address.get<std::string>());
        peers_.setTyped(std::move(typed));
    }
}

Engine::~Engine() {
    // Handles hold this reference weakly, so dropping it first turns queued posts into no-ops and
    // makes sync() return its fallback while the members are still being taken down.
    alive_.reset();
    // Stop every transfer (the Inbox releases its waiting connection threads
    // and stops its batches as it goes): their late posts find the Engine
    // gone and do nothing.
    running_.cancelAll();
    // Connections still in their handshake belong to no transfer yet.
    links_->admission()->closeAll();
}

std::unique_ptr<Links> Engine::makeLinks() {
    // The hooks capture this Handle and not the Engine itself, since they may be called from other
    // threads or after the Engine has gone.
    Handle self = handle();
    Links::Hooks hooks;
    hooks.serve = [self, core = core_](const StreamPtr& stream, std::optional<Link> link,
                                       const std::shared_ptr<Admission::Ticket>& ticket) {
        // The thread owns copies of the stream, the ticket and the Core, so it needs nothing from
        // the Engine to stay alive. The ticket is told once the connection has said what it wants.
        return Threads::startDetached(
            [self, core, stream, link, ticket] { serveWith(self, core, stream, link, [ticket] { ticket->spoke(); }); });
    };
    hooks.announcement = [self] {
        // Waits for the main thread to build the announcement; nullopt stands for an Engine that
        // is gone.
        return self.sync<std::optional<Bytes>>([](Engine& engine) { return engine.announcement(); }, std::nullopt);
    };
    hooks.heard = [self](const Json& payload, const std::string& address) {
        self.post([payload, address](Engine& engine) { engine.heard(payload, address); });
    };
    hooks.cable = [self](const std::vector<std::uint16_t>& ports) {
        self.post([ports](Engine& engine) { engine.probeCable(ports); });
    };
    return std::make_unique<Links>(options_.port, options_.discovery, std::move(hooks));
}

std::uint16_t Engine::port() const { return links_->port(); }

void Engine::start() {
    MainQueue::assertMainThread();
    Handle self = handle();
    // A problem with the links becomes a notice and does not stop the start: the tick, the sweep
    // and the probes still follow.
    if (std::optional<std::string> problem =
            links_->start(core_->defaults.boolean("cable"), core_->defaults.boolean("bluetooth")))
        notice_ = *problem;
    rhythm_.start([self] { self.post([](Engine& engine) { engine.tick(); }); });
    sweepParts();
    for (const std::string& address : peers_.typed()) probe(address, Link::manual, tcpPort);
    update();
}

void Engine::sweepParts() {
    // Without a thread to spare this sweep is skipped; the next one comes.
    (void)Threads::startDetached(
        [folder = core_->partsFolder(), keep = inbox_.parts()] { Transfer::sweepParts(folder, keep); });
}

void Engine::update() {
    MainQueue::assertMainThread();
    // When this gives false the call adds nothing: no second timer is set for the same change.
    if (!rhythm_.queueUpdate()) return;
    Handle self = handle();
    MainQueue::after(Limits::updateEvery, [self] {
        self.post([](Engine& engine) {
            // Comes before changed(), so that an update() made from inside that callback can ask
            // for a round of its own.
            engine.rhythm_.updated();
            engine.changed();
        });
    });
}

namespace {

// What each setting the page may change holds; any other key is ignored.
enum class Setting { name, text, flag };
// The keys are views of string literals, which last as long as the program, so the map owns no
// text.
const std::map<std::string_view, Setting> settings = {
    {"name", Setting::name},      {"accent", Setting::text},    {"theme", Setting::text},
    {"folder", Setting::text},    {"visible", Setting::flag},   {"autoTrusted", Setting::flag},
    {"acceptAll", Setting::flag}, {"bluetooth", Setting::flag}, {"cable", Setting::flag},
};

}  // namespace

void Engine::set(const std::string& key, const Json& value) {
    MainQueue::assertMainThread();
    auto setting = settings.find(key);
    if (setting == settings.end()) return;
    Preferences& defaults = core_->defaults;
    switch (setting->second) {
    case Setting::name:
        // A value that is no string is passed on as an empty name, which rename() refuses; the old
        // name stays and no update is queued. rename() stores the name itself.
        if (!rename(value.is_string() ? value.get<std::string>() : "")) return;
        break;
    case Setting::text:
        if (value.is_string()) {
            defaults.set(key, value);
        } else {
            // A value of another type, such as null, clears the setting. For "folder" an empty
            // result makes saveFolder() use Downloads/Zint.
            defaults.remove(key);
        }
        break;
    case Setting::flag:
        // Only a JSON true switches a flag on; 1 or "true" is stored as false.
        defaults.set(key, value.is_boolean() && value.get<bool>());
        switched(key, value.is_boolean() && value.get<bool>());
        break;
    }
    update();
}

bool Engine::rename(const std::string& given) {
    // Trimmed before it is cut, so leading spaces do not use up the character limit.
    std::string name = Unicode::prefixCharacters(Unicode::trimmed(given), Limits::ownNameCharacters);
    if (name.empty()) return false;
    core_->defaults.set("name", name);
    {
        // Connection threads copy the identity under this same lock, so the name must not change
        // outside it.
        std::lock_guard guard(core_->lock);
        core_->me.name = name;
    }
    // Called after the guard is released: std::mutex is not recursive, and identity() locks it
    // again.
    links_->announce();
    return true;
}

void Engine::switched(const std::string& key, bool on) {
    if (key == "bluetooth") links_->setBluetooth(on);
    if (key == "cable") links_->setCable(on);
}

Json Engine::trusted() const {
    Json stored = core_->defaults.value("trusted");
    Json result = Json::object();
    if (!stored.is_object()) return result;
    // Entries whose name is not a string are dropped: {"a":"Phone","b":7} gives {"a":"Phone"}. The
    // result is an object even when nothing usable is stored, which callers rely on.
    for (const auto& [id, name] : stored.items())
        if (name.is_string()) result[id] = name;
    return result;
}

// Trust has two sources, the user's stored list and the account's devices; either is enough.
bool Engine::isTrusted(const std::string& id) const { return trusted().contains(id) || account_->lists(id); }

// Removes the id from the stored list alone, so a device the account lists remains trusted.
// Writing the filtered copy back also discards malformed entries.
void Engine::untrust(const std::string& id) {
    Json dictionary = trusted();
    dictionary.erase(id);
    core_->defaults.set("trusted", dictionary);
    update();
}

Identity Engine::identity() const { return core_->identity(); }

std::filesystem::path Engine::saveFolder() const { return core_->saveFolder(); }

std::filesystem::path Engine::partsFolder() const { return core_->partsFolder(); }

void Engine::noticeAndUpdate(const std::string& text) {
    // There is one slot, so a newer notice replaces one not yet shown.
    notice_ = text;
    update();
}
