#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/MainWindow.h"
#include "app/WindowStyle.h"
#include "platform/MainQueue.h"

using namespace std::chrono_literals;

namespace {

bool mapped(const std::string& library) {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find(library) != std::string::npos) return true;
    }
    return false;
}

// The widget's pixels once laid out in a window of its own.
std::vector<guchar> drawn(GtkWidget* widget) {
    GtkWidget* window = gtk_window_new();
    gtk_window_set_child(GTK_WINDOW(window), widget);
    gtk_window_present(GTK_WINDOW(window));
    EXPECT_TRUE(
        MainQueue::runUntil([&] { return gtk_widget_get_mapped(widget) && gtk_widget_get_width(widget) > 0; }, 10s));
    const int width = gtk_widget_get_width(widget);
    const int height = gtk_widget_get_height(widget);
    g_autoptr(GdkPaintable) paintable = gtk_widget_paintable_new(widget);
    GtkSnapshot* snapshot = gtk_snapshot_new();
    gdk_paintable_snapshot(paintable, snapshot, width, height);
    g_autoptr(GskRenderNode) node = gtk_snapshot_free_to_node(snapshot);
    GskRenderer* renderer = gtk_native_get_renderer(gtk_widget_get_native(widget));
    const graphene_rect_t area = GRAPHENE_RECT_INIT(0, 0, static_cast<float>(width), static_cast<float>(height));
    g_autoptr(GdkTexture) texture = gsk_renderer_render_texture(renderer, node, &area);
    std::vector<guchar> pixels(static_cast<size_t>(width) * height * 4);
    gdk_texture_download(texture, pixels.data(), static_cast<size_t>(width) * 4);
    gtk_window_destroy(GTK_WINDOW(window));
    return pixels;
}

}  // namespace

// The start-up placeholder's spinner looks as the theme draws it, without
// bringing an SVG renderer into the program for it.
TEST(WindowStyle, spinnerLooksLikeTheThemesIconWithoutAnSvgLoader) {
    ASSERT_FALSE(mapped("librsvg"));
    WindowStyle::install(gdk_display_get_default());
    // Shown as when it turns, standing still so the two can be compared.
    g_autoptr(GtkCssProvider) still = gtk_css_provider_new();
    gtk_css_provider_load_from_data(still, "spinner { opacity: 1; }", -1);
    gtk_style_context_add_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(still),
                                               GTK_STYLE_PROVIDER_PRIORITY_USER);

    const std::vector<guchar> spinner = drawn(gtk_spinner_new());
    EXPECT_FALSE(mapped("librsvg"));

    const std::vector<guchar> theme = drawn(gtk_image_new_from_icon_name("process-working-symbolic"));
    ASSERT_EQ(spinner.size(), theme.size());
    int opaque = 0;
    int apart = 0;
    for (size_t i = 0; i < theme.size(); ++i) {
        if (theme[i] > 0) ++opaque;
        // Edges may round differently between the two pictures.
        if (std::abs(spinner[i] - theme[i]) > 32) ++apart;
    }
    EXPECT_GT(opaque, 100);
    EXPECT_EQ(apart, 0);
    gtk_style_context_remove_provider_for_display(gdk_display_get_default(), GTK_STYLE_PROVIDER(still));
}

#ifdef QUORVEL_ICON_DIR
// The program's icon, as installed, is read from a PNG at every size the
// window (its icon list; the scalable one it asks for at 48) and the
// start-up placeholder (at scales 1 and 2) ask for, not drawn from its SVG.
TEST(WindowStyle, programIconIsReadFromPngsAtTheSizesAskedFor) {
    g_autoptr(GtkIconTheme) theme = gtk_icon_theme_new();
    const char* path[] = {QUORVEL_ICON_DIR, "/usr/share/icons", nullptr};
    gtk_icon_theme_set_search_path(theme, path);
    gtk_icon_theme_set_theme_name(theme, "hicolor");
    ASSERT_TRUE(gtk_icon_theme_has_icon(theme, "quorvel"));

    std::vector<std::pair<int, int>> asked{{MainWindow::placeholderIconSize, 1}, {MainWindow::placeholderIconSize, 2}};
    g_autofree int* sizes = gtk_icon_theme_get_icon_sizes(theme, "quorvel");
    for (int* size = sizes; *size; ++size) asked.emplace_back(*size == -1 ? 48 : *size, 1);
    for (const auto& [size, scale] : asked) {
        g_autoptr(GtkIconPaintable) icon = gtk_icon_theme_lookup_icon(theme, "quorvel", nullptr, size, scale,
                                                                      GTK_TEXT_DIR_NONE, GtkIconLookupFlags(0));
        g_autoptr(GFile) file = gtk_icon_paintable_get_file(icon);
        g_autofree char* name = file ? g_file_get_basename(file) : nullptr;
        EXPECT_STREQ(name, "quorvel.png") << size << " at scale " << scale;
    }
}
#endif
