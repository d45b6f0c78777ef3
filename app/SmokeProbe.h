#pragma once
// A check for automated runs, active only when QUORVEL_SMOKE_DIR names a
// folder: after the page's first "state" request has been answered, it writes
// the reply, the page's visible text and a picture of the window there, then
// a file named "done".
#include <filesystem>
#include <memory>
#include <optional>

#include <gtk/gtk.h>
#include <webkit/webkit.h>

#include "bridge/Bridge.h"

class SmokeProbe {
public:
    static std::unique_ptr<SmokeProbe> fromEnvironment(WebKitWebView* page, GtkWidget* window);

    SmokeProbe(std::filesystem::path folder, WebKitWebView* page, GtkWidget* window);
    // The reply, passed through; the first successful one starts the probe.
    Bridge::Reply watch(Bridge::Reply reply);

private:
    void capture();
    static void onText(GObject* page, GAsyncResult* result, gpointer self);
    // False while the window has not been laid out yet.
    bool savePicture();

    std::filesystem::path folder_;
    WebKitWebView* page_;
    GtkWidget* window_;
    bool started_ = false;
    int pictureTries_ = 0;
};
