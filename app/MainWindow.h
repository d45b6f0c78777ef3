#pragma once
// The one window: the page filling it, and over its top 28 pixels a strip
// that moves the window, maximises it on double click and holds the window
// buttons and the application menu. Closing only hides it.
#include <filesystem>
#include <functional>

#include <gtk/gtk.h>

#include "platform/Preferences.h"

class MainWindow {
public:
    static constexpr int stripHeight = 28;
    static constexpr int minimumWidth = 420;
    static constexpr int minimumHeight = 620;
    // The program's icon in the placeholder shown while the page loads.
    static constexpr int placeholderIconSize = 96;

    // `sizeFile` keeps the window's size between runs (and whether the user
    // was told that closing leaves the program running). `closed` runs each
    // time the window is closed, with true the first time ever.
    MainWindow(GtkApplication* application, GtkWidget* page, GMenuModel* menu, std::filesystem::path sizeFile,
               std::function<void(bool first)> closed);
    MainWindow(const MainWindow&) = delete;
    MainWindow& operator=(const MainWindow&) = delete;

    GtkWindow* window() const { return window_; }
    void present() { gtk_window_present(window_); }
    bool shown() const { return gtk_widget_get_visible(GTK_WIDGET(window_)); }
    // In front and focused: a hidden window keeps the focus it last had.
    bool active() const { return shown() && gtk_window_is_active(window_); }
    // The page drew itself: the placeholder shown while it loads goes.
    void pageReady();
    // The page cannot be shown any more: in its place, or in place of a
    // placeholder that would wait for ever, the window says what happened.
    void pageLost();
    void saveSize();

private:
    static gboolean onClose(GtkWindow*, gpointer self);
    GtkWidget* strip(GMenuModel* menu);
    static GtkWidget* placeholder();
    static GtkWidget* lostNotice();
    void restoreSize();

    Preferences sizes_;
    std::function<void(bool first)> closed_;
    GtkWindow* window_;       // owned by the application
    GtkWidget* overlay_;      // owned by the window
    GtkWidget* strip_;        // owned by the window
    GtkWidget* placeholder_;  // owned by the window until the page is ready
    bool lost_ = false;
};
