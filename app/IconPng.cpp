// Build step: the program's icon, drawn from its SVG, as a PNG of one size.
// GTK draws an SVG icon through gdk-pixbuf's SVG loader, which brings librsvg
// (about 6 MB) into the program for the window's icons and the start-up
// placeholder alone; for a size it has as a PNG it reads the PNG.
//
// Usage: quorvel_icon_png ICON.svg SIZE OUT.png
#include <cstdio>
#include <cstdlib>

#include <gdk-pixbuf/gdk-pixbuf.h>

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s ICON.svg SIZE OUT.png\n", argv[0]);
        return 2;
    }
    const int size = std::atoi(argv[2]);
    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkPixbuf) icon = size > 0 ? gdk_pixbuf_new_from_file_at_size(argv[1], size, size, &error) : nullptr;
    if (!icon || !gdk_pixbuf_save(icon, argv[3], "png", &error, nullptr)) {
        std::fprintf(stderr, "%s: %s\n", argv[1], error ? error->message : "bad size");
        return 1;
    }
    return 0;
}
