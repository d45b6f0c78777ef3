#pragma once
#include <filesystem>

namespace Folders {

// The user's download folder as the desktop reports it (XDG user dirs),
// else ~/Downloads.
std::filesystem::path downloads();

}  // namespace Folders
