#pragma once
// Private files written whole or not at all.
#include <filesystem>
#include <string>

namespace AtomicFile {

// Writes `text` beside `file` (0600, its folder made 0700 when missing) and
// renames it over, after it reached the disk: readers see the old file or the
// new one, never half of either. Throws std::system_error, leaving no
// temporary file behind.
void write(const std::filesystem::path& file, const std::string& text);

}  // namespace AtomicFile
