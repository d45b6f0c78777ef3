#include "app/WindowStyle.h"

#include <string>

#include <gtk/gtk.h>

namespace WindowStyle {

namespace {

// Compact buttons, so the strip stays 28 pixels high and the page starts
// right below it.
constexpr const char* stripStyle =
    ".quorvel-strip button { min-height: 22px; min-width: 22px; padding: 1px; margin: 2px 3px; }";

// GTK draws a theme's symbolic SVG icon through gdk-pixbuf's SVG loader,
// which brings librsvg (about 6 MB) into the program for the start-up
// placeholder's spinner alone. GTK carries the same icon as a symbolic PNG
// that it draws by itself, in the theme's colours; at a scale above 1 it is
// too small, and the theme's icon stays.
constexpr const char* spinnerIcon = "process-working-symbolic";
constexpr const char* spinnerPng = "/org/gtk/libgtk/icons/16x16/status/process-working-symbolic.symbolic.png";

bool themeDrawsSvg(GdkDisplay* display, const char* icon) {
    GtkIconTheme* theme = gtk_icon_theme_get_for_display(display);
    g_autoptr(GtkIconPaintable) found =
        gtk_icon_theme_lookup_icon(theme, icon, nullptr, 16, 1, GTK_TEXT_DIR_NONE, GtkIconLookupFlags(0));
    g_autoptr(GFile) file = found ? gtk_icon_paintable_get_file(found) : nullptr;
    g_autofree char* name = file ? g_file_get_basename(file) : nullptr;
    return name && g_str_has_suffix(name, ".svg");
}

std::string spinnerStyle(GdkDisplay* display) {
    if (!g_resources_get_info(spinnerPng, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr, nullptr, nullptr)) return "";
    if (!themeDrawsSvg(display, spinnerIcon)) return "";
    return std::string("spinner { -gtk-icon-source: -gtk-scaled(-gtk-recolor(url(\"resource://") + spinnerPng +
           "\")), -gtk-icontheme(\"" + spinnerIcon + "\")); }";
}

}  // namespace

void install(GdkDisplay* display) {
    const std::string style = stripStyle + spinnerStyle(display);
    g_autoptr(GtkCssProvider) provider = gtk_css_provider_new();
    gtk_css_provider_load_from_data(provider, style.c_str(), -1);
    gtk_style_context_add_provider_for_display(display, GTK_STYLE_PROVIDER(provider),
                                               GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
}

}  // namespace WindowStyle
