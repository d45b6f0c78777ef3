// The account's side of the Engine: sign-in, sign-out and the device list.
#include "account/HubClient.h"
#include "account/HubLine.h"
#include "account/VaultError.h"
#include "engine/AccountSync.h"
#include "engine/Core.h"
#include "engine/Engine.h"
#include "platform/AtomicFile.h"

// Returns before the outcome is known; `done` gets the error's text, or nullopt on success.
void Engine::signIn(const std::string& login, const std::string& password, const std::optional<std::string>& invite,
                    Done done) {
    Handle self = handle();
    // The Account wipes its copy once the key is derived from it.
    account_->account().signIn(login, password, invite, [self, done](std::exception_ptr failure, std::string) {
        if (failure) {
            try {
                std::rethrow_exception(failure);
            } catch (const std::exception& error) {
                return done(std::string(error.what()));
            }
        }
        // The engine is touched only through post, on the main thread. `done` is called without
        // waiting for that, so the device list may not be synced yet when it runs.
        self.post([](Engine& engine) {
            engine.syncAccount();
            engine.update();
        });
        done(std::nullopt);
    });
}

void Engine::signOut() {
    account_->signOut();
    update();
}

// The line is parsed and the file path checked before signing out, so a refusal at either step
// leaves the current account as it was. The sign-out comes before the reload, while the old hub is
// still the current one.
std::optional<std::string> Engine::connectHub(const std::string& line) {
    HubLine hub = HubLine::parse(line);
    if (options_.userHubFile.empty()) throw VaultError("Этой программе некуда записать сервер аккаунта");
    if (account_->hub()) signOut();
    try {
        AtomicFile::write(options_.userHubFile,
                          Json{{"url", hub.url}, {"fingerprint", hub.fingerprint}}.dump(2) + "\n");
    } catch (const std::system_error& failure) {
        throw VaultError("Не удалось записать " + options_.userHubFile.string() + ": " + failure.code().message());
    }
    account_->reload();
    update();
    return hub.invite;
}

void Engine::disconnectHub() {
    if (account_->hub()) signOut();
    std::error_code ignored;
    // The error code overload keeps a failed removal from throwing; a file that is already gone is
    // no error.
    std::filesystem::remove(options_.userHubFile, ignored);
    account_->reload();
    update();
}

// Publishes this device's record, then fetches the account's list. Capturing `hub` keeps the
// client alive through both requests and lets later steps tell whether it is still the current
// one.
void Engine::syncAccount() {
    std::shared_ptr<HubClient> hub = account_->hub();
    if (!hub) return;
    Identity me = identity();
    Handle self = handle();
    std::string record = Json{{"id", me.id()}, {"name", me.name}, {"platform", me.platform}}.dump();
    auto now = std::chrono::system_clock::now().time_since_epoch();
    // "updated" is in milliseconds since the epoch, and "blob" is the record as JSON text, a
    // string rather than a nested object.
    Json body = {{"updated", std::chrono::duration_cast<std::chrono::milliseconds>(now).count()}, {"blob", record}};
    std::string own = me.id();
    // Each step hands its answer back to the main thread before the next one.
    hub->raw("PUT", "/v1/sync/devices/" + own, body, [self, hub, own](HubClient::Response published) {
        self.post([self, hub, own, status = published.status](Engine& engine) {
            // Only 401 ends the sync here; after any other status the list is still fetched.
            if (status == 401) {
                // Only while the token that was refused is still the current one.
                if (engine.account_->hub() == hub) engine.signOut();
                return;
            }
            hub->raw("GET", "/v1/sync/devices?since=0&limit=500", std::nullopt,
                     [self, hub, own](HubClient::Response listed) {
                         std::optional<std::set<std::string>> ids = AccountSync::devicesIn(listed, own);
                         // An answer that yields no list changes nothing.
                         if (!ids) return;
                         self.post([hub, ids = std::move(*ids)](Engine& engine) {
                             // The page is refreshed only if take reports true.
                             if (engine.account_->take(hub, ids)) engine.update();
                         });
                     });
        });
    });
}
