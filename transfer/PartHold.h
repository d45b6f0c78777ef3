#pragma once
// One connection at a time per part file. A batch resumed on a new
// connection, or the same file offered by two batches at once, would
// otherwise have two writers cutting and filling one part file, and a file
// committed from a mix of both.
#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace Transfer {

// How long a connection waits for another one to let go of its part files:
// a superseded connection is cancelled and lets go within moments; one that
// is still receiving the same file for another batch is waited for no longer.
constexpr std::chrono::seconds partHoldWait{10};

// Holds a set of part files for the lifetime of the object. The whole set is
// taken at once or not at all, so two connections never wait on each other.
class PartHold {
public:
    // Waits up to `wait` for every path to be free; when one stays taken,
    // throws ZintError naming its file (`nameOf` its index in `paths`). Paths
    // are compared as they are spelled: every caller spells a part file the
    // same way (its parts folder, normalised, and its name).
    PartHold(std::vector<std::string> paths, const std::function<std::string(std::size_t)>& nameOf,
             std::chrono::milliseconds wait = partHoldWait);
    ~PartHold();
    PartHold(const PartHold&) = delete;
    PartHold& operator=(const PartHold&) = delete;
    // How a part file's path is spelled for holding: `folder`'s key, then its name.
    static std::string folderKey(const std::filesystem::path& folder) {
        return (folder.lexically_normal() / "").string();
    }

private:
    std::vector<std::string> paths_;  // what the registry's views point into
};

}  // namespace Transfer
