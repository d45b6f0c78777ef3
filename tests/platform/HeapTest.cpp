#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "platform/Heap.h"

namespace {

// The flags of the mapping that holds `address`, as /proc/self/smaps lists them.
std::string flagsOf(const void* address) {
    const auto at = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream smaps("/proc/self/smaps");
    bool inside = false;
    for (std::string line; std::getline(smaps, line);) {
        std::uintptr_t begin = 0;
        std::uintptr_t end = 0;
        char dash = 0;
        std::istringstream range(line);
        if (range >> std::hex >> begin >> dash >> end && dash == '-' && line.find(':') > line.find(' ')) {
            inside = begin <= at && at < end;
        } else if (inside && line.starts_with("VmFlags:")) {
            return line + " ";
        }
    }
    return "";
}

}  // namespace

// Blocks made after the call lie in room the kernel was asked to back with
// large pages ("hg"); a block the compiler could drop did not make that room.
TEST(Heap, BlocksMadeAfterwardsLieInRoomAskedForLargePages) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "blocks come from the sanitizer's own allocator, not from the heap";
#endif
    if (!std::filesystem::exists("/sys/kernel/mm/transparent_hugepage/enabled"))
        GTEST_SKIP() << "this kernel offers no large pages";
    Heap::preferLargePages(16 << 20);
    std::vector<void*> blocks;
    for (int i = 0; i < 8; ++i) blocks.push_back(std::malloc(512 << 10));
    int large = 0;
    for (void* block : blocks) large += flagsOf(block).find(" hg ") != std::string::npos ? 1 : 0;
    for (void* block : blocks) std::free(block);
    // The room starts at the first large-page boundary past the heap's end.
    EXPECT_GE(large, 4);
}
