/*
 * Switches GTK to cairo drawing, with OpenGL disabled, when OpenGL would only be emulated in
 * software. chooseBeforeDisplay() decides from the EGL device list without a display, and
 * chooseFor() asks a display's own GL context. Both do nothing once a choice was made or when
 * GSK_RENDERER is already set. The choice is passed through environment variables, so it has to
 * come before GTK reads them.
 */
#include "app/Drawing.h"

#include <algorithm>
#include <array>
#include <string>

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include "app/ChildEnvironment.h"

namespace Drawing {

bool isSoftware(std::string_view renderer) {
    // Searched as a part of the string, since drivers add details around the name, as in "llvmpipe
    // (LLVM …)".
    for (std::string_view software : {"llvmpipe", "softpipe", "Software Rasterizer"}) {
        if (renderer.find(software) != std::string_view::npos) return true;
    }
    return false;
}

namespace {

bool chose = false;

// Whether a space-separated list of extensions names `word`.
bool hasWord(std::string_view list, std::string_view word) {
    for (size_t start = 0; start < list.size();) {
        // After the last word find() gives npos, which min() turns into the list's end; start then
        // passes the size and the loop stops.
        const size_t end = std::min(list.find(' ', start), list.size());
        if (list.substr(start, end - start) == word) return true;
        start = end + 1;
    }
    return false;
}

bool softwareGl(GdkDisplay* display) {
    g_autoptr(GError) error = nullptr;
    g_autoptr(GdkGLContext) context = gdk_display_create_gl_context(display, &error);
    // Without OpenGL GTK already falls back to cairo.
    if (!context || !gdk_gl_context_realize(context, &error)) return false;
    // glGetString answers for the current context, so the name has to be read before the context
    // is cleared.
    gdk_gl_context_make_current(context);
    const auto* name = reinterpret_cast<const char*>(glGetString(GL_RENDERER));
    const bool software = name && isSoftware(name);
    gdk_gl_context_clear_current();
    return software;
}

// Whether the only device EGL knows is Mesa's software one: a machine
// without any GPU, where every display's OpenGL is software. Asking loads no
// driver.
bool onlySoftwareDevices() {
    if (!epoxy_has_egl() || !epoxy_has_egl_extension(EGL_NO_DISPLAY, "EGL_EXT_device_enumeration")) return false;
    std::array<EGLDeviceEXT, 8> devices{};
    EGLint count = 0;
    if (!eglQueryDevicesEXT(static_cast<EGLint>(devices.size()), devices.data(), &count) || count < 1) return false;
    for (EGLint index = 0; index < count; ++index) {
        const char* extensions = eglQueryDeviceStringEXT(devices[static_cast<size_t>(index)], EGL_EXTENSIONS);
        // One device without the software mark is enough to keep OpenGL.
        if (!extensions || !hasWord(extensions, "EGL_MESA_device_software")) return false;
    }
    return true;
}

// GDK_DEBUG's values are separated by ':'.
void keepGlOut() {
    const char* debug = g_getenv("GDK_DEBUG");
    // Appends to what the user had: "frames" becomes "frames:gl-disable".
    const std::string value = debug && *debug ? std::string(debug) + ":gl-disable" : "gl-disable";
    ChildEnvironment::set("GDK_DEBUG", value.c_str());
}

void chooseCairo() {
    ChildEnvironment::set("GSK_RENDERER", "cairo");
    keepGlOut();
    chose = true;
}

}  // namespace

void chooseBeforeDisplay() {
    if (chose || g_getenv("GSK_RENDERER") || !onlySoftwareDevices()) return;
    chooseCairo();
}

void chooseFor(GdkDisplay* display) {
    if (!display || chose || g_getenv("GSK_RENDERER")) return;
    if (softwareGl(display)) chooseCairo();
}

}  // namespace Drawing
