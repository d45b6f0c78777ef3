#pragma once
// Runs helper programs (adb and the like) directly, never through a shell, so
// no argument is ever interpreted.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace ChildProcess {

// Runs `program` with `arguments`, standard input and error on /dev/null, and
// returns everything it wrote to standard output once it has exited. nullopt
// when it could not be started, or when it ran past `limit` (it is killed
// then): a hung tool must not hold its caller forever. The exit status is
// not examined.
std::optional<std::string> output(const std::string& program, const std::vector<std::string>& arguments,
                                  std::chrono::milliseconds limit = std::chrono::seconds(30));

}  // namespace ChildProcess
