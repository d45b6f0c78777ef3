/*
 * Builds the window as layers of one overlay: the page at the bottom, a placeholder over it and
 * the strip on top. pageReady takes the placeholder away, while pageLost puts a lasting notice
 * between the page and the strip. The size and the maximized state are read from sizes_ during
 * construction and written back on each close request, which is then reported through closed_
 * before GTK hides the window.
 */
#include "app/MainWindow.h"

#include <algorithm>

#include "app/WindowStyle.h"

MainWindow::MainWindow(GtkApplication* application, GtkWidget* page, GMenuModel* menu, std::filesystem::path sizeFile,
                       std::function<void(bool first)> closed)
    : sizes_(std::move(sizeFile)), closed_(std::move(closed)) {
    WindowStyle::install(gdk_display_get_default());
    window_ = GTK_WINDOW(gtk_application_window_new(application));
    gtk_window_set_title(window_, "Quorvel");
    gtk_window_set_icon_name(window_, "quorvel");
    gtk_widget_set_size_request(GTK_WIDGET(window_), minimumWidth, minimumHeight);
    // GTK's close handling then hides the window instead of destroying it, so the widget pointers
    // kept here stay valid and the window can be presented again.
    gtk_window_set_hide_on_close(window_, TRUE);
    // An empty title bar keeps the window's own frame and shadows while the
    // page fills everything.
    GtkWidget* titlebar = gtk_box_new(GTK_ORIENTATION_HORIZONTAL, 0);
    gtk_widget_set_visible(titlebar, FALSE);
    gtk_window_set_titlebar(window_, titlebar);

    overlay_ = gtk_overlay_new();
    gtk_overlay_set_child(GTK_OVERLAY(overlay_), page);
    placeholder_ = placeholder();
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), placeholder_);
    strip_ = strip(menu);
    // Overlays stack in the order they are added. The strip comes after the placeholder so that
    // its buttons can be used while the page loads.
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay_), strip_);
    gtk_window_set_child(window_, overlay_);

    restoreSize();
    g_signal_connect(window_, "close-request", G_CALLBACK(onClose), this);
}

GtkWidget* MainWindow::strip(GMenuModel* menu) {
    GtkWidget* handle = gtk_window_handle_new();
    gtk_widget_add_css_class(handle, "quorvel-strip");
    // An overlay child fills the whole area by default; aligning it to the start keeps the strip
    // at the top and leaves the rest of the page uncovered.
    gtk_widget_set_valign(handle, GTK_ALIGN_START);
    // This is a minimum height: taller buttons would stretch the strip. The -1 sets no width of
    // its own.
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
    // The real title bar is hidden, so the window buttons are added here. They are the ones the
    // desktop's layout setting places at the end side.
    gtk_box_append(GTK_BOX(row), gtk_window_controls_new(GTK_PACK_END));
    gtk_window_handle_set_child(GTK_WINDOW_HANDLE(handle), row);
    return handle;
}

namespace {

// The program's icon over a centred column, on the window's own background.
GtkWidget* centredColumn(GtkWidget** column) {
    // Returns the outer box, which fills the overlay and hides the page behind its background.
    // Callers append their widgets to the inner column.
    GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_add_css_class(box, "background");
    gtk_widget_set_hexpand(box, TRUE);
    gtk_widget_set_vexpand(box, TRUE);
    *column = gtk_box_new(GTK_ORIENTATION_VERTICAL, 12);
    gtk_widget_set_halign(*column, GTK_ALIGN_CENTER);
    gtk_widget_set_valign(*column, GTK_ALIGN_CENTER);
    // Gives the column all the spare height of the outer box; without it there would be no room to
    // centre in.
    gtk_widget_set_vexpand(*column, TRUE);
    GtkWidget* icon = gtk_image_new_from_icon_name("quorvel");
    gtk_image_set_pixel_size(GTK_IMAGE(icon), MainWindow::placeholderIconSize);
    gtk_box_append(GTK_BOX(*column), icon);
    gtk_box_append(GTK_BOX(box), *column);
    return box;
}

}  // namespace

// The web process takes a moment to start, seconds on a cold start: until the
// page draws, the window says it is on its way instead of staying blank.
GtkWidget* MainWindow::placeholder() {
    GtkWidget* column = nullptr;
    GtkWidget* box = centredColumn(&column);
    GtkWidget* spinner = gtk_spinner_new();
    gtk_spinner_start(GTK_SPINNER(spinner));
    GtkWidget* label = gtk_label_new("Quorvel запускается…");
    gtk_widget_add_css_class(label, "dim-label");
    gtk_box_append(GTK_BOX(column), spinner);
    gtk_box_append(GTK_BOX(column), label);
    return box;
}

GtkWidget* MainWindow::lostNotice() {
    GtkWidget* column = nullptr;
    GtkWidget* box = centredColumn(&column);
    GtkWidget* title = gtk_label_new("Не удаётся показать окно Quorvel");
    gtk_widget_add_css_class(title, "title-2");
    GtkWidget* text = gtk_label_new(
        "Процесс, который рисует окно, несколько раз подряд завершился с ошибкой. "
        "Перезапуск Quorvel может помочь: выберите в меню «Завершить Quorvel» и откройте программу снова.");
    gtk_label_set_wrap(GTK_LABEL(text), TRUE);
    gtk_label_set_justify(GTK_LABEL(text), GTK_JUSTIFY_CENTER);
    // Limits the natural width to about 50 characters, so the text wraps into a compact block
    // instead of asking for long lines.
    gtk_label_set_max_width_chars(GTK_LABEL(text), 50);
    gtk_widget_add_css_class(text, "dim-label");
    gtk_box_append(GTK_BOX(column), title);
    gtk_box_append(GTK_BOX(column), text);
    return box;
}

// May be called repeatedly: a null placeholder_ marks it as gone. Removing the overlay drops the
// reference that kept the widget alive, so the pointer is cleared at once.
void MainWindow::pageReady() {
    if (!placeholder_) return;
    gtk_overlay_remove_overlay(GTK_OVERLAY(overlay_), placeholder_);
    placeholder_ = nullptr;
}

// Acts once; lost_ is never reset, so later calls do not stack further notices.
void MainWindow::pageLost() {
    if (lost_) return;
    lost_ = true;
    pageReady();
    // Under the strip, whose buttons and menu (with its quit) stay in reach.
    gtk_widget_insert_before(lostNotice(), overlay_, strip_);
}

void MainWindow::restoreSize() {
    const auto dimension = [this](const char* key, int fallback, int minimum) {
        const Preferences::Json value = sizes_.value(key);
        // A missing or non-integer value gives the fallback, and the minimum applies afterwards: a
        // stored width of 300 becomes 420, and a width stored as text becomes 1060.
        const int stored = value.is_number_integer() ? value.get<int>() : fallback;
        return std::max(stored, minimum);
    };
    gtk_window_set_default_size(window_, dimension("width", 1060, minimumWidth),
                                dimension("height", 740, minimumHeight));
    // The default size is set as well, so leaving the maximized state returns to it.
    if (sizes_.boolean("maximized")) gtk_window_maximize(window_);
}

void MainWindow::saveSize() {
    int width = 0;
    int height = 0;
    // GTK 4 updates the default size as the user resizes and keeps the unmaximized size while
    // maximized. An unset dimension is -1, which the check below keeps out of the file.
    gtk_window_get_default_size(window_, &width, &height);
    if (width > 0 && height > 0) {
        sizes_.set("width", width);
        sizes_.set("height", height);
    }
    sizes_.set("maximized", static_cast<bool>(gtk_window_is_maximized(window_)));
}

gboolean MainWindow::onClose(GtkWindow*, gpointer data) {
    auto* self = static_cast<MainWindow*>(data);
    self->saveSize();
    // True until the first close has been recorded. The flag is stored before the callback runs,
    // so later closes report false.
    const bool first = !self->sizes_.boolean("toldRunsOn");
    if (first) self->sizes_.set("toldRunsOn", true);
    self->closed_(first);
    // FALSE lets GTK's own handler run, and that hides the window; TRUE would leave it open.
    return FALSE;
}
