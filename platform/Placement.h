#pragma once
// Putting a finished file into a folder without ever replacing what is there.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace Placement {

// Where in `folder` each of `sources` has a second name (the same file,
// whatever that name is), found by one reading of the folder; nullopt where
// it has none there.
std::vector<std::optional<std::filesystem::path>> linkedAs(const std::vector<std::filesystem::path>& sources,
                                                           const std::filesystem::path& folder);

// Gives a finished file a name in a folder, never replacing what is there:
// when the name is taken, as "base 2.ext", "base 3.ext" and so on. The file
// is linked, not moved, so it keeps its first name until the caller has
// recorded where it went: a process killed in between leaves the first name
// to say the file was placed, and where (`linkedAs`). The link refuses to
// replace, so a file that another program creates meanwhile is never
// overwritten; where the file system has no hard links the file is moved,
// never replacing either (RENAME_NOREPLACE). It remembers for each folder and
// name the counter it reached: the thousandth "report.pdf" of a run takes a
// try or two rather than a thousand. The plain name is always tried first, so
// a name freed meanwhile is used again. Thread-safe: the memory has a lock of
// its own, held only between attempts, so that several files are placed at once.
class Placer {
public:
    // Returns the new name's path; throws std::system_error when the file
    // cannot be placed.
    std::filesystem::path link(const std::filesystem::path& source, const std::filesystem::path& folder,
                               const std::string& name);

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
