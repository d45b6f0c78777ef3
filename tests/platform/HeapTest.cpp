#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <malloc.h>
#include <sys/wait.h>
#include <unistd.h>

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

// In a child, as a window draws: a picture is made and freed, then another.
// How much of the second lies in a mapping of its own, in KiB: what is freed
// there goes back to the system, what lies in the heap stays.
long secondPictureMappedKiB(bool mapped) {
    int channel[2];
    if (::pipe(channel) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        if (mapped) Heap::mapBlocksFrom(128 << 10);
        constexpr std::size_t picture = 3 << 20;
        void* volatile first = std::malloc(picture);
        std::memset(first, 1, picture);
        std::free(first);
        const std::size_t before = ::mallinfo2().hblkhd;
        void* volatile second = std::malloc(picture);
        const long kib = static_cast<long>((::mallinfo2().hblkhd - before) >> 10);
        std::free(second);
        (void)!::write(channel[1], &kib, sizeof kib);
        ::_exit(0);
    }
    long kib = -1;
    (void)!::read(channel[0], &kib, sizeof kib);
    ::close(channel[0]);
    ::close(channel[1]);
    ::waitpid(child, nullptr, 0);
    return kib;
}

}  // namespace

// A picture goes back to the system when freed, however large the ones
// freed before it; without the call glibc puts it in the heap.
TEST(Heap, LargeBlocksAreMappedAloneAfterOthersWereFreed) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "blocks come from the sanitizer's own allocator, not from the heap";
#endif
    EXPECT_EQ(secondPictureMappedKiB(false), 0) << "glibc's own bound no longer moves: the test shows nothing";
    EXPECT_GE(secondPictureMappedKiB(true), 3 << 10);
}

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
