#pragma once
// How GTK draws the window. It uses OpenGL where it can; where that OpenGL is
// a software rasterizer (no usable GPU: a virtual machine, a remote or
// virtual display), the "GPU" textures of the window live in the program's
// own memory, over 100 MB for a page this size, and the CPU does the work
// all the same. Cairo draws the same picture there for a fraction of it.
#include <string_view>

#include <gdk/gdk.h>

namespace Drawing {

// Whether an OpenGL renderer name is one of Mesa's software rasterizers.
bool isSoftware(std::string_view renderer);

// Before GTK opens the display: on a machine without any GPU, GTK draws
// with cairo, and neither this process nor the web process opens OpenGL
// (GDK_DEBUG gains "gl-disable"; GDK would otherwise make a context when it
// opens the display: the rasterizer's threads and some MB of heap, for
// nothing). Like chooseFor, only before other threads start.
void chooseBeforeDisplay();

// Makes GTK draw with cairo on `display` when its OpenGL is software. Must run
// before the first window is shown (GTK picks its renderer once) and before
// other threads start (it sets GSK_RENDERER and GDK_DEBUG, through
// ChildEnvironment). A GSK_RENDERER the user set is left as it is.
//
// There the web process, started later, is also kept from opening OpenGL
// when its GTK opens the display (GDK_DEBUG gains "gl-disable"): it draws
// the page on the CPU and never uses that context, which cost it about 5 MB.
// This process's display is already open, so the variable changes nothing
// here.
void chooseFor(GdkDisplay* display);

}  // namespace Drawing
