#pragma once
// Packing a folder for sending: a ZIP archive whose single top entry is the
// folder itself. Entries are stored, not deflated, so packing runs at disk
// speed; names keep their UTF-8 flag; large entries get zip64 records.
#include <filesystem>

namespace Zip {

// Writes `archive` from `folder`; throws std::runtime_error (with
// libarchive's text) or std::system_error, leaving no partial archive behind.
void pack(const std::filesystem::path& folder, const std::filesystem::path& archive);

}  // namespace Zip
