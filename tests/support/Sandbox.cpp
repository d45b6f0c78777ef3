/*
 * Makes and removes temporary folders for tests and can point the process's home and XDG variables
 * into one. The chosen home is kept in one static path, which becomeHome sets and home returns.
 */
#include "support/Sandbox.h"

#include <stdlib.h>

#include <cerrno>
#include <system_error>

namespace {

std::filesystem::path& homeFolder() {
    static std::filesystem::path folder;
    return folder;
}

}  // namespace

Sandbox::Sandbox(const std::string& name) {
    // mkdtemp overwrites the six X characters in place with a unique ending, so it needs a
    // writable string, which then holds the real path.
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::system_error(errno, std::generic_category(), "mkdtemp");
    path = pattern;
}

Sandbox::~Sandbox() {
    // The overload with an error code does not throw on a failed removal, which in a destructor
    // would end the program.
    std::error_code ignored;
    std::filesystem::remove_all(path, ignored);
}

const std::filesystem::path& Sandbox::home() { return homeFolder(); }

void Sandbox::becomeHome(const std::filesystem::path& root) {
    const std::pair<const char*, std::filesystem::path> folders[] = {
        {"HOME", root},
        {"XDG_DATA_HOME", root / ".local" / "share"},
        {"XDG_CONFIG_HOME", root / ".config"},
        {"XDG_CACHE_HOME", root / ".cache"},
        {"XDG_STATE_HOME", root / ".local" / "state"},
    };
    for (const auto& [name, folder] : folders) {
        // Each folder exists before its variable names it.
        std::filesystem::create_directories(folder);
        ::setenv(name, folder.c_str(), 1);
    }
    homeFolder() = root;
}
