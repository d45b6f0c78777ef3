#pragma once
// The process's heap, backed by large pages where the system gives them on
// request.
#include <cstddef>

namespace Heap {

// Room of `room` bytes past the heap's end is made at once and the kernel
// is asked to back it with large pages, for every thread: the first touch
// of each small page is a fault of its own, which on a virtual machine costs
// tens of microseconds, and a send of thousands of files touches thousands
// of pages for their names alone. Only what is touched counts as memory
// used, in steps of a large page. Call before any thread starts and before
// large allocations; does nothing where large pages are not offered.
void preferLargePages(std::size_t room);

// Blocks from `size` bytes on are mapped each alone and go back to the
// system when freed. glibc would otherwise raise that bound to the largest
// block freed so far: once a window-sized picture has been freed, every later
// one comes from the heap, whose freed space stays the process's own. Call
// before any thread starts.
void mapBlocksFrom(std::size_t size);

}  // namespace Heap
