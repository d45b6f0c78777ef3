#pragma once
// The one window: the page filling it, and over its top 28 pixels a strip
// that moves the window, maximises it on double click and holds the window
// buttons and the application menu. Closing only hides it.
#include <filesystem>

#include <gtk/gtk.h>

#include "platform/Preferences.h"

class MainWindow {
public:
    static constexpr int stripHeight = 28;
    static constexpr int minimumWidth = 420;
    static constexpr int minimumHeight = 620;

    // `sizeFile` keeps the window's size between runs.
    MainWindow(GtkApplication* application, GtkWidget* page, GMenuModel* menu, std::filesystem::path sizeFile);
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    GtkWindow* window() const { return window_; }
    void present() { gtk_window_present(window_); }
    bool active() const { return gtk_window_is_active(window_); }
    void saveSize();

private:
    static gboolean onClose(GtkWindow*, gpointer self);
    GtkWidget* strip(GMenuModel* menu);
    void restoreSize();

    Preferences sizes_;
    GtkWindow* window_;  // owned by the application
};
