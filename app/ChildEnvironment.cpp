/*
 * Records each variable's value from before its first change in one process-wide map, which set()
 * fills and leaveOut() replays into a launch context.
 */
#include "app/ChildEnvironment.h"

#include <map>
#include <optional>
#include <string>

namespace ChildEnvironment {

namespace {

// Each name set, with the user's value from before the first change.
std::map<std::string, std::optional<std::string>>& userValues() {
    static std::map<std::string, std::optional<std::string>> values;
    return values;
}

}  // namespace

void set(const char* name, const char* value) {
    // Only the first call records: a second one for the same name would otherwise store this
    // program's own value as the user's.
    if (!userValues().contains(name)) {
        const char* before = g_getenv(name);
        userValues().emplace(name, before ? std::optional<std::string>(before) : std::nullopt);
    }
    g_setenv(name, value, TRUE);
}

void leaveOut(GAppLaunchContext* context) {
    for (const auto& [name, value] : userValues()) {
        if (value) g_app_launch_context_setenv(context, name.c_str(), value->c_str());
        else g_app_launch_context_unsetenv(context, name.c_str());
    }
}

}  // namespace ChildEnvironment
