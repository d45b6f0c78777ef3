#include "app/Drawing.h"

#include <optional>
#include <string>

#include <epoxy/gl.h>

namespace Drawing {

bool isSoftware(std::string_view renderer) {
    for (std::string_view software : {"llvmpipe", "softpipe", "Software Rasterizer"}) {
        if (renderer.find(software) != std::string_view::npos) return true;
    }
    return false;
}

namespace {

bool chose = false;
// GDK_DEBUG as it was before chooseFor added to it.
std::optional<std::string> userDebug;

bool softwareGl(GdkDisplay* display) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkGLContext) context = gdk_display_create_gl_context(display, &error);
    // Without OpenGL GTK already falls back to cairo.
    if (!context || !gdk_gl_context_realize(context, &error)) return false;
    gdk_gl_context_make_current(context);
    const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const bool software = name && isSoftware(name);
    gdk_gl_context_clear_current();
    return software;
}

// GDK_DEBUG's values are separated by ':'.
void keepGlOutOfChildren() {
    const char* debug = g_getenv("GDK_DEBUG");
    if (debug) userDebug = debug;
    const std::string value = debug && *debug ? std::string(debug) + ":gl-disable" : "gl-disable";
    g_setenv("GDK_DEBUG", value.c_str(), TRUE);
}

}  // namespace

void chooseFor(GdkDisplay* display) {
    if (!display || chose || g_getenv("GSK_RENDERER")) return;
    if (!softwareGl(display)) return;
    g_setenv("GSK_RENDERER", "cairo", FALSE);
    keepGlOutOfChildren();
    chose = true;
}

void leaveOut(GAppLaunchContext* context) {
    if (!chose) return;
    g_app_launch_context_unsetenv(context, "GSK_RENDERER");
    if (userDebug) g_app_launch_context_setenv(context, "GDK_DEBUG", userDebug->c_str());
    else g_app_launch_context_unsetenv(context, "GDK_DEBUG");
}

}  // namespace Drawing
