#include "platform/Heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

namespace Heap {

void preferLargePages(std::size_t room) {
    constexpr std::uintptr_t largePage = 2 << 20;
    // One heap for every thread (an arena each kept about 10 MB of freed
    // memory over their pages after a receiver's 20 000 files, with no CPU
    // saved by it), grown and kept in steps of `room`, with blocks up to a
    // large page taken from it rather than mapped each alone.
    ::mallopt(M_ARENA_MAX, 1);
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(largePage));
    ::mallopt(M_TOP_PAD, static_cast<int>(room));
    ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * room));
    const auto end = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    // A block larger than what is left at the heap's end makes it grow
    // (volatile: the compiler would drop a block that is never used).
    void* volatile block = std::malloc(largePage - 4096);
    std::free(block);
    const auto grown = reinterpret_cast<std::uintptr_t>(::sbrk(0));
    const std::uintptr_t from = (end + largePage - 1) & ~(largePage - 1);
    if (grown > from) ::madvise(reinterpret_cast<void*>(from), grown - from, MADV_HUGEPAGE);
}

void mapBlocksFrom(std::size_t size) {
    // Setting it is what keeps glibc from moving it.
    ::mallopt(M_MMAP_THRESHOLD, static_cast<int>(size));
}

}  // namespace Heap
