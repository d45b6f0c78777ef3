#pragma once
// Variables this program sets in its own environment for GTK and for the
// processes WebKit starts for the page. A program the user opens from the
// window must not inherit them: it gets the user's own values back.
#include <gio/gio.h>

namespace ChildEnvironment {

// Sets `name` to `value`, remembering what the user had (or that there was
// nothing). Only before other threads start: it changes the environment of
// the whole process.
void set(const char* name, const char* value);

// Programs started with `context` get the user's values back.
void leaveOut(GAppLaunchContext* context);

}  // namespace ChildEnvironment
