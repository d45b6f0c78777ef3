#pragma once
// Putting a finished file into a folder without ever replacing what is there.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <utility>

namespace Placement {

// Moves a file into a folder under a name, never replacing what is there:
// when the name is taken, as "base 2.ext", "base 3.ext" and so on. The move
// itself refuses to replace (RENAME_NOREPLACE, or link + unlink where the file
// system lacks it), so a file that another program creates meanwhile is never
// overwritten. It remembers for each folder and name the counter it reached:
// the thousandth "report.pdf" of a run takes a try or two rather than a
// thousand. The plain name is always tried first, so a name freed meanwhile
// is used again. Thread-safe: the memory has a lock of its own, held only
// between attempts, so that several files are placed at once.
class Placer {
public:
    // Returns the final path; throws std::system_error when the move fails.
    std::filesystem::path place(const std::filesystem::path& source, const std::filesystem::path& folder,
                                const std::string& name);
    // A new, empty file under the first free name, made exclusively (never a
    // link followed, never a file replaced): for a small file that arrived
    // whole and needs no part file. Returns its descriptor, open for writing,
    // and its path; throws std::system_error.
    std::pair<int, std::filesystem::path> create(const std::filesystem::path& folder, const std::string& name);

private:
    // Tries the plain name, then the counters from the one remembered
    // upward, with `take` (0, or the errno of the attempt), and remembers the
    // counter that took.
    std::filesystem::path firstFree(const std::filesystem::path& folder, const std::string& name,
                                    const std::function<int(const std::filesystem::path&)>& take);
    // Names remembered at most; beyond that the memory starts afresh.
    static constexpr std::size_t maxRemembered = 1024;
    std::mutex mutex_;
    std::map<std::string, int> reached_;
};

}  // namespace Placement
