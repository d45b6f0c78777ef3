#pragma once
// Where Quorvel keeps things on this computer.
#include <filesystem>

namespace Paths {

// $XDG_DATA_HOME, else ~/.local/share.
std::filesystem::path userDataFolder();
// $XDG_CONFIG_HOME, else ~/.config.
std::filesystem::path userConfigFolder();
// The user's home folder: $HOME, else the password database.
std::filesystem::path home();

}  // namespace Paths
