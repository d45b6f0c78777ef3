#include "app/Drawing.h"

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

}  // namespace

void chooseFor(GdkDisplay* display) {
    if (!display || g_getenv("GSK_RENDERER")) return;
    if (!softwareGl(display)) return;
    g_setenv("GSK_RENDERER", "cairo", FALSE);
    chose = true;
}

void leaveOut(GAppLaunchContext* context) {
    if (chose) g_app_launch_context_unsetenv(context, "GSK_RENDERER");
}

}  // namespace Drawing
