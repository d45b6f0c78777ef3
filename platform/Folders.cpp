/*
 * Takes GLib's answer for the folder, treating null and empty alike as no answer.
 */
#include "platform/Folders.h"

#include <glib.h>

#include "platform/Paths.h"

namespace Folders {

std::filesystem::path downloads() {
    if (const char* folder = g_get_user_special_dir(G_USER_DIRECTORY_DOWNLOAD); folder && *folder) return folder;
    return Paths::home() / "Downloads";
}

}  // namespace Folders
