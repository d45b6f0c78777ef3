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

}  // namespace Heap
