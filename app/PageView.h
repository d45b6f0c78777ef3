#pragma once
// The web view that shows the page: the "zint" scheme, the script message
// handlers, the navigation policy, recovery from a crashed web process and
// the file drop target.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "bridge/Bridge.h"
#include "wire/Json.h"

class PageView {
public:
    static constexpr const char* address = "zint://app/index.html";
    // A web process that dies at every start (a graphics driver or a sandbox
    // that cannot start) would otherwise be started again without end, a
    // core busy and the log filling: after this many deaths within
    // `crashWindow` the page is not brought back.
    static constexpr size_t crashRestarts = 3;
    static constexpr std::chrono::seconds crashWindow{60};

    struct Callbacks {
        // One page request; the reply goes back exactly once, maybe later.
        std::function<void(const Json& body, Bridge::Reply reply)> request = [](const Json&, Bridge::Reply) {};
        // True while files are dragged over the page, false when they leave or drop.
        std::function<void(bool)> dragging = [](bool) {};
        // The local paths of a drop, in the order the source offered them.
        std::function<void(const std::vector<std::filesystem::path>&)> dropped =
            [](const std::vector<std::filesystem::path>&) {};
        // The web process kept ending and is not started again: the page is
        // gone until the program starts anew. Runs once.
        std::function<void()> lost = [] {};
    };

    // Before the first page and before other threads start, as it changes
    // the environment that the web processes inherit.
    static void leanProcesses();

    PageView(const std::filesystem::path& webRoot, bool inspectable, Callbacks callbacks);
    ~PageView();
    PageView(const PageView&) = delete;
    PageView& operator=(const PageView&) = delete;

    GtkWidget* widget() const { return GTK_WIDGET(view_); }
    WebKitWebView* view() const { return view_; }

    void load();
    // Runs a script in the page and forgets it.
    void run(const std::string& script);

    // Whether the address may be shown in the page: only the page's own scheme.
    static bool allowed(const char* uri);
    // The local files of a dragged file list; web addresses and the page's
    // own links are not files.
    static std::vector<std::filesystem::path> localFiles(const GValue* value);

private:
    static gboolean onMessage(WebKitUserContentManager*, JSCValue* body, WebKitScriptMessageReply* reply,
                              gpointer self);
    static gboolean onPolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer);
    static void onCrash(WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self);
    static GdkDragAction onDragEnter(GtkDropTarget*, double, double, gpointer self);
    static void onDragLeave(GtkDropTarget*, gpointer self);
    static void onDragValue(GtkDropTarget*, GParamSpec*, gpointer self);
    static gboolean onDrop(GtkDropTarget*, const GValue* value, double, double, gpointer self);

    Callbacks callbacks_;
    WebKitWebView* view_;
    GtkDropTarget* drop_;                                         // owned by the view
    bool announced_ = false;                                      // the page was told that files are over it
    std::vector<std::chrono::steady_clock::time_point> crashes_;  // within crashWindow
};
