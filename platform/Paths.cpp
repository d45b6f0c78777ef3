/*
 * Works out the user's base folders from the environment on each call and caches nothing, so a
 * changed variable shows in the next result.
 */
#include "platform/Paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace Paths {
namespace {

// XDG base directories must be absolute; relative values are ignored.
std::filesystem::path xdg(const char* variable, const char* fallback) {
    const char* value = std::getenv(variable);
    if (value && value[0] == '/') return value;
    return home() / fallback;
}

}  // namespace

std::filesystem::path home() {
    // An empty HOME counts as unset, but a relative one is returned as it stands.
    if (const char* value = std::getenv("HOME"); value && *value) return value;
    if (const passwd* entry = getpwuid(getuid()); entry && entry->pw_dir) return entry->pw_dir;
    return "/";
}

std::filesystem::path userDataFolder() { return xdg("XDG_DATA_HOME", ".local/share"); }

std::filesystem::path userConfigFolder() { return xdg("XDG_CONFIG_HOME", ".config"); }

}  // namespace Paths
