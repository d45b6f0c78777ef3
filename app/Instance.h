#pragma once
// Which instance of the program this is, and where its bundled files are.
#include <filesystem>
#include <string>

namespace Instance {

// The application's D-Bus name: one running instance per ZINT_SUPPORT folder
// (`support` may be null or empty for the user's own instance).
std::string applicationId(const char* support);

// The folder holding the page ("web") and the other bundled files: next to
// the program in the build tree, else the installed data folder.
std::filesystem::path resources();

}  // namespace Instance
