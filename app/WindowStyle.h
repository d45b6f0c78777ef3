#pragma once
// The program's additions to the GTK theme, for every window on a display.
#include <gdk/gdk.h>

namespace WindowStyle {

// Installs them; once per display is enough.
void install(GdkDisplay* display);

}  // namespace WindowStyle
