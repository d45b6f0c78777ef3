#include "app/MainWindow.h"

#include <algorithm>

namespace {

// Compact buttons, so the strip stays 28 pixels high and the page starts
// right below it.
constexpr const char* stripStyle =
    ".quorvel-strip button { min-height: 22px; min-width: 22px; padding: 1px; margin: 2px 3px; }";

void addStyle() {
    g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, stripStyle, -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace

MainWindow::MainWindow(GtkApplication* application, GtkWidget* page, GMenuModel* menu, std::filesystem::path sizeFile)
    : sizes_(std::move(sizeFile)) {
    addStyle();
    window_ = GTK_WINDOW(gtk_application_window_new(application));
    gtk_window_set_title(window_, "Quorvel");
    gtk_window_set_icon_name(window_, "quorvel");
    gtk_widget_set_size_request(GTK_WIDGET(window_), minimumWidth, minimumHeight);
    gtk_window_set_hide_on_close(window_, TRUE);
    // An empty title bar keeps the window's own frame and shadows while the
    // page fills everything.
    GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_visible(titlebar, FALSE);
    gtk_window_set_titlebar(window_, titlebar);

    GtkWidget* overlay = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(overlay), page);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), strip(menu));
    gtk_window_set_child(window_, overlay);

    restoreSize();
    g_signal_connect(window_, "close-request", G_CALLBACK(onClose), this);
}

GtkWidget* MainWindow::strip(GMenuModel* menu) {
    GtkWidget* handle = gtk_window_handle_new();
    gtk_widget_add_css_class(handle, "quorvel-strip");
    gtk_widget_set_valign(handle, GTK_ALIGN_START);
    gtk_widget_set_size_request(handle, -1, stripHeight);

    GtkWidget* row = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_halign(row, GTK_ALIGN_END);
    gtk_widget_set_valign(row, GTK_ALIGN_CENTER);
    GtkWidget* menuButton = gtk_menu_button_new();
    gtk_menu_button_set_icon_name(GTK_MENU_BUTTON(menuButton), "open-menu-symbolic");
    gtk_menu_button_set_menu_model(GTK_MENU_BUTTON(menuButton), menu);
    gtk_menu_button_set_has_frame(GTK_MENU_BUTTON(menuButton), FALSE);
    gtk_widget_set_tooltip_text(menuButton, "Меню");
    gtk_box_append(GTK_BOX(row), menuButton);
    gtk_box_append(GTK_BOX(row), gtk_window_controls_new(GTK_PACK_END));
    gtk_window_handle_set_child(GTK_WINDOW_HANDLE(handle), row);
    return handle;
}

void MainWindow::restoreSize() {
    const auto dimension = [this](const char* key, int fallback, int minimum) {
        const Preferences::Json value = sizes_.value(key);
        const int stored = value.is_number_integer() ? value.get<int>() : fallback;
        return std::max(stored, minimum);
    };
    gtk_window_set_default_size(window_, dimension("width", 1060, minimumWidth),
                                dimension("height", 740, minimumHeight));
    if (sizes_.boolean("maximized")) gtk_window_maximize(window_);
}

void MainWindow::saveSize() {
    int width = 0;
    int height = 0;
    gtk_window_get_default_size(window_, &width, &height);
    if (width > 0 && height > 0) {
        sizes_.set("width", width);
        sizes_.set("height", height);
    }
    sizes_.set("maximized", static_cast<bool>(gtk_window_is_maximized(window_)));
}

gboolean MainWindow::onClose(GtkWindow*, gpointer self) {
    static_cast<MainWindow*>(self)->saveSize();
    return FALSE;
}
