#include "platform/SecretStore.h"

#include <dlfcn.h>

// Before libsecret's header, which includes GIO's.
#include "platform/Gio.h"

#include <libsecret/secret.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "platform/Owned.h"
#include "platform/Symbols.h"

namespace {

// libsecret, loaded the first time a secret is asked for. Only the hub
// account keeps secrets, and most runs never touch them; linked directly,
// libsecret and the cryptography libraries it brings cost every start of
// every program their loading. Where it cannot be loaded, every call fails
// as one to a Secret Service that does not answer.
struct Library {
    decltype(&secret_service_get_type) serviceType = nullptr;
    decltype(&secret_service_open) open = nullptr;
    decltype(&secret_service_open_finish) openFinish = nullptr;
    decltype(&secret_service_lookup) lookup = nullptr;
    decltype(&secret_service_lookup_finish) lookupFinish = nullptr;
    decltype(&secret_service_clear) clear = nullptr;
    decltype(&secret_service_clear_finish) clearFinish = nullptr;
    decltype(&secret_service_store) store = nullptr;
    decltype(&secret_service_store_finish) storeFinish = nullptr;
    decltype(&secret_value_new) valueNew = nullptr;
    decltype(&secret_value_get) valueGet = nullptr;
    decltype(&secret_value_unref) valueUnref = nullptr;
    bool loaded = false;
};

using Symbols::resolve;

const Library& libsecret() {
    static Library secret;
    static std::once_flag once;
    std::call_once(once, [] {
        // Kept for the life of the process, as a linked library would be.
        void* handle = ::dlopen("libsecret-1.so.0", RTLD_NOW | RTLD_LOCAL);
        if (!handle) return;
        secret.loaded = resolve(handle, "secret_service_get_type", secret.serviceType) &&
                        resolve(handle, "secret_service_open", secret.open) &&
                        resolve(handle, "secret_service_open_finish", secret.openFinish) &&
                        resolve(handle, "secret_service_lookup", secret.lookup) &&
                        resolve(handle, "secret_service_lookup_finish", secret.lookupFinish) &&
                        resolve(handle, "secret_service_clear", secret.clear) &&
                        resolve(handle, "secret_service_clear_finish", secret.clearFinish) &&
                        resolve(handle, "secret_service_store", secret.store) &&
                        resolve(handle, "secret_service_store_finish", secret.storeFinish) &&
                        resolve(handle, "secret_value_new", secret.valueNew) &&
                        resolve(handle, "secret_value_get", secret.valueGet) &&
                        resolve(handle, "secret_value_unref", secret.valueUnref);
    });
    return secret;
}

void releaseValue(SecretValue* value) { libsecret().valueUnref(value); }

template <typename T>
using ObjectPtr = Owned<T, Gio::unref>;

using ValuePtr = Owned<SecretValue, releaseValue>;

// Generic items: the credential's owner in "service", its name in "account".
const SecretSchema* schema() {
    static const SecretSchema value = [] {
        SecretSchema schema{};
        schema.name = "org.freedesktop.Secret.Generic";
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return schema;
    }();
    return &value;
}

// One asynchronous libsecret step. The result lives on the heap so that a
// step abandoned at the deadline can still complete into it harmlessly.
struct Step {
    ObjectPtr<GAsyncResult> result;
};

void stepDone(GObject*, GAsyncResult* result, gpointer data) {
    static_cast<Step*>(data)->result.reset(G_ASYNC_RESULT(Gio::library().objectRef(result)));
}

gboolean cancelStep(gpointer cancellable) {
    Gio::library().cancellableCancel(G_CANCELLABLE(cancellable));
    return G_SOURCE_REMOVE;
}

gboolean markExpired(gpointer flag) {
    *static_cast<bool*>(flag) = true;
    return G_SOURCE_REMOVE;
}

guint milliseconds(std::chrono::milliseconds duration) {
    return static_cast<guint>(std::max<std::chrono::milliseconds::rep>(0, duration.count()));
}

// Runs libsecret calls on a private main context owned by the calling thread,
// so that waiting never dispatches anything of the program's own main loop.
// Past the deadline the pending call is cancelled; a call that ignores the
// cancellation is abandoned after a short grace period.
class Session {
public:
    explicit Session(std::chrono::milliseconds limit)
        : context_(g_main_context_new()), cancellable_(Gio::library().cancellableNew()) {
        g_main_context_push_thread_default(context_.get());
        cancelTimer_ = attachTimer(limit, cancelStep, cancellable_.get());
        expiryTimer_ = attachTimer(limit + std::chrono::seconds(1), markExpired, &expired_);
    }
    ~Session() {
        for (GSource* timer : {cancelTimer_, expiryTimer_}) {
            g_source_destroy(timer);
            g_source_unref(timer);
        }
        g_main_context_pop_thread_default(context_.get());
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    GCancellable* cancellable() const { return cancellable_.get(); }

    // Starts a call with `start(callback, data)` and waits for its result;
    // nullptr when it did not complete in time.
    template <typename Start>
    ObjectPtr<GAsyncResult> await(Start start) {
        auto step = std::make_unique<Step>();
        start(stepDone, step.get());
        while (!step->result && !expired_) g_main_context_iteration(context_.get(), TRUE);
        if (!step->result) {
            // The callback may still fire one day; it must find its Step.
            (void)step.release();
            return nullptr;
        }
        return std::move(step->result);
    }

    // A connection to the Secret Service, or nullptr when none answers.
    ObjectPtr<SecretService> open() {
        const Library& secret = libsecret();
        if (!secret.loaded) return nullptr;
        auto result = await([&](GAsyncReadyCallback done, gpointer data) {
            secret.open(secret.serviceType(), nullptr, SECRET_SERVICE_NONE, cancellable(), done, data);
        });
        if (!result) return nullptr;
        GError* error = nullptr;
        ObjectPtr<SecretService> service(secret.openFinish(result.get(), &error));
        if (error) g_error_free(error);
        return service;
    }

private:
    GSource* attachTimer(std::chrono::milliseconds delay, GSourceFunc function, gpointer data) {
        GSource* timer = g_timeout_source_new(milliseconds(delay));
        g_source_set_callback(timer, function, data, nullptr);
        g_source_attach(timer, context_.get());
        return timer;
    }

    Owned<GMainContext, g_main_context_unref> context_;
    ObjectPtr<GCancellable> cancellable_;
    bool expired_ = false;
    GSource* cancelTimer_ = nullptr;
    GSource* expiryTimer_ = nullptr;
};

Owned<GHashTable, g_hash_table_unref> attributes(const std::string& service, const std::string& account) {
    Owned<GHashTable, g_hash_table_unref> table(g_hash_table_new(g_str_hash, g_str_equal));
    g_hash_table_insert(table.get(), const_cast<char*>("service"), const_cast<char*>(service.c_str()));
    g_hash_table_insert(table.get(), const_cast<char*>("account"), const_cast<char*>(account.c_str()));
    return table;
}

// Whether the step completed without an error reported by `finish`.
template <typename Finish>
bool succeeded(const ObjectPtr<GAsyncResult>& result, Finish finish) {
    if (!result) return false;
    GError* error = nullptr;
    finish(result.get(), &error);
    Owned<GError, g_error_free> owned(error);
    return !error;
}

}  // namespace

SecretStore::SecretStore(std::string service, std::chrono::milliseconds timeLimit)
    : service_(std::move(service)), timeLimit_(timeLimit) {}

std::optional<std::string> SecretStore::read(std::string_view account) const {
    Session session(timeLimit_);
    auto secretService = session.open();
    if (!secretService) return std::nullopt;
    std::string name(account);
    auto query = attributes(service_, name);
    auto result = session.await([&](GAsyncReadyCallback done, gpointer data) {
        libsecret().lookup(secretService.get(), schema(), query.get(), session.cancellable(), done, data);
    });
    if (!result) return std::nullopt;
    GError* error = nullptr;
    ValuePtr value(libsecret().lookupFinish(secretService.get(), result.get(), &error));
    Owned<GError, g_error_free> owned(error);
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = libsecret().valueGet(value.get(), &length);
    std::unique_ptr<gchar, decltype(&g_free)> valid(g_utf8_make_valid(bytes, static_cast<gssize>(length)), g_free);
    return std::string(valid.get());
}

namespace {

bool clear(Session& session, SecretService* secretService, const std::string& service, const std::string& account) {
    auto query = attributes(service, account);
    return succeeded(
        session.await([&](GAsyncReadyCallback done, gpointer data) {
            libsecret().clear(secretService, schema(), query.get(), session.cancellable(), done, data);
        }),
        [&](GAsyncResult* result, GError** error) { libsecret().clearFinish(secretService, result, error); });
}

}  // namespace

bool SecretStore::erase(std::initializer_list<std::string_view> accounts) const {
    Session session(timeLimit_);
    auto secretService = session.open();
    if (!secretService) return false;
    bool cleared = true;
    for (std::string_view account : accounts) {
        cleared = clear(session, secretService.get(), service_, std::string(account)) && cleared;
    }
    return cleared;
}

bool SecretStore::store(std::string_view account, std::optional<std::string_view> value) const {
    if (!value) return erase({account});
    Session session(timeLimit_);
    auto secretService = session.open();
    if (!secretService) return false;
    std::string name(account);
    bool cleared = clear(session, secretService.get(), service_, name);

    auto query = attributes(service_, name);
    std::string label = service_ + ": " + name;
    ValuePtr secret(libsecret().valueNew(value->data(), static_cast<gssize>(value->size()), "text/plain"));
    bool stored = succeeded(
        session.await([&](GAsyncReadyCallback done, gpointer data) {
            libsecret().store(secretService.get(), schema(), query.get(), SECRET_COLLECTION_DEFAULT, label.c_str(),
                              secret.get(), session.cancellable(), done, data);
        }),
        [&](GAsyncResult* result, GError** error) { libsecret().storeFinish(secretService.get(), result, error); });
    return cleared && stored;
}
