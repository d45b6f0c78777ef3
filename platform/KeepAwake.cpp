#include "platform/KeepAwake.h"

#include <unistd.h>

#include <stdexcept>

#include "platform/Gio.h"

struct KeepAwake::State {
    int fd = -1;
    bool released = false;
    // Made when the lock is asked for: a run that ends before then never loads GIO.
    GCancellable* cancellable = nullptr;
    std::string reason;
    guint timer = 0;  // the wait before asking, while it runs
    ~State() {
        if (fd >= 0) ::close(fd);
        if (cancellable) Gio::unref(cancellable);
    }
};

namespace {

using StatePtr = std::shared_ptr<KeepAwake::State>;

// GLib callbacks carry one pointer: a heap copy of the shared state.
void inhibited(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<StatePtr> state(static_cast<StatePtr*>(data));
    GUnixFDList* fds = nullptr;
    const Gio::Library& gio = Gio::library();
    GVariant* reply = gio.callWithFdsFinish(G_DBUS_CONNECTION(source), &fds, result, nullptr);
    if (reply) g_variant_unref(reply);
    if (!fds) return;
    gint count = 0;
    // Stealing the descriptors is what lets closing ours release the lock.
    gint* stolen = gio.fdListSteal(fds, &count);
    gio.objectUnref(fds);
    for (gint i = 0; i < count; ++i) {
        if (i == 0 && !(*state)->released && (*state)->fd < 0) {
            (*state)->fd = stolen[i];
        } else {
            ::close(stolen[i]);
        }
    }
    g_free(stolen);
}

void connected(GObject*, GAsyncResult* result, gpointer data) {
    std::unique_ptr<StatePtr> state(static_cast<StatePtr*>(data));
    const Gio::Library& gio = Gio::library();
    GDBusConnection* bus = gio.busGetFinish(result, nullptr);
    if (!bus) return;
    // A shared bus connection ends the whole process when the bus goes away
    // (restarted, or at shutdown), a transfer under way included.
    gio.setExitOnClose(bus, FALSE);
    if (!(*state)->released) {
        gio.callWithFds(bus, "org.freedesktop.login1", "/org/freedesktop/login1", "org.freedesktop.login1.Manager",
                        "Inhibit", g_variant_new("(ssss)", "sleep:idle", "Quorvel", (*state)->reason.c_str(), "block"),
                        G_VARIANT_TYPE("(h)"), G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, (*state)->cancellable, inhibited,
                        new StatePtr(*state));
    }
    gio.objectUnref(bus);
}

void ask(const StatePtr& state) {
    try {
        const Gio::Library& gio = Gio::library();
        state->cancellable = gio.cancellableNew();
        gio.busGet(G_BUS_TYPE_SYSTEM, state->cancellable, connected, new StatePtr(state));
    } catch (const std::runtime_error&) {
        // Without GIO there is no bus to ask; the lock is best effort.
    }
}

gboolean waited(gpointer data) {
    const StatePtr& state = *static_cast<StatePtr*>(data);
    state->timer = 0;
    ask(state);
    return G_SOURCE_REMOVE;
}

}  // namespace

KeepAwake::KeepAwake(const std::string& reason, std::chrono::milliseconds after) : state_(std::make_shared<State>()) {
    state_->reason = reason;
    if (after <= std::chrono::milliseconds::zero()) {
        ask(state_);
        return;
    }
    state_->timer =
        g_timeout_add_full(G_PRIORITY_DEFAULT, static_cast<guint>(after.count()), waited, new StatePtr(state_),
                           [](gpointer data) { delete static_cast<StatePtr*>(data); });
}

KeepAwake::~KeepAwake() {
    if (state_->timer != 0) g_source_remove(state_->timer);
    state_->released = true;
    if (state_->cancellable) Gio::library().cancellableCancel(state_->cancellable);
    if (state_->fd >= 0) {
        ::close(state_->fd);
        state_->fd = -1;
    }
}

bool KeepAwake::held() const { return state_->fd >= 0; }
