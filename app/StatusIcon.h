#pragma once
// The icon in the panel's status area, where the desktop has one (a
// StatusNotifierItem host, as KDE, most Xfce and GNOME with the AppIndicator
// extension offer): a click shows the window; its menu shows the window or
// quits, chooses files to send, and while offers wait says how many (which
// shows the window). Where no host runs, nothing is shown and nothing fails;
// a host that starts later gets the icon then.
#include <functional>
#include <vector>

#include <gio/gio.h>

class StatusIcon {
public:
    struct Actions {
        std::function<void()> show;
        std::function<void()> quit;
        std::function<void()> send;  // shows the window and the file chooser
    };

    StatusIcon(GDBusConnection* bus, Actions actions);
    ~StatusIcon();
    StatusIcon(const StatusIcon&) = delete;
    StatusIcon& operator=(const StatusIcon&) = delete;

    // The menu's entries, as the host sees them.
    static constexpr int showItem = 1;
    static constexpr int quitItem = 2;
    static constexpr int sendItem = 3;
    static constexpr int waitingItem = 4;  // only while offers wait

    // How many offers wait for an answer; the host is told when it changes.
    void setWaiting(int count);

private:
    static void onWatcher(GDBusConnection*, const char* name, const char* owner, gpointer self);
    static void onItemCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* onItemProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                    GError**, gpointer);
    static void onMenuCall(GDBusConnection*, const char*, const char*, const char*, const char* method,
                           GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self);
    static GVariant* onMenuProperty(GDBusConnection*, const char*, const char*, const char*, const char* property,
                                    GError**, gpointer);
    void clicked(int item);
    std::vector<int> entries() const;
    GVariant* entryProperties(int id) const;
    GVariant* layout(int id) const;

    GDBusConnection* bus_;
    Actions actions_;
    guint watch_ = 0;
    guint item_ = 0;
    guint menu_ = 0;
    int waiting_ = 0;
    guint32 revision_ = 1;
};
