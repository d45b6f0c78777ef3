#pragma once
// Putting a finished file into a folder without ever replacing what is there.
#include <filesystem>
#include <string>

namespace Placement {

// Moves `source` into `folder` as `name`; when that name is taken, as
// "base 2.ext", "base 3.ext" and so on. The move itself refuses to replace
// (RENAME_NOREPLACE, or link + unlink where the file system lacks it), so a
// file that another program creates meanwhile is never overwritten. Returns
// the final path; throws std::system_error when the move fails.
std::filesystem::path moveWithoutReplacing(const std::filesystem::path& source, const std::filesystem::path& folder,
                                           const std::string& name);

}  // namespace Placement
