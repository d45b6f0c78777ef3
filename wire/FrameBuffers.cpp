/*
 * Keeps a small shared pool of large buffers behind one mutex: give puts a used buffer in, take
 * hands out the first one big enough, and release empties the pool.
 */
#include "wire/FrameBuffers.h"

#include <mutex>
#include <vector>

namespace FrameBuffers {
namespace {

std::mutex mutex;
std::vector<Bytes>& kept() {
    static std::vector<Bytes> buffers;
    return buffers;
}

}  // namespace

Bytes take(std::size_t count) {
    if (count >= keptFrom) {
        std::lock_guard lock(mutex);
        auto& buffers = kept();
        for (auto spare = buffers.begin(); spare != buffers.end(); ++spare) {
            if (spare->capacity() < count) continue;
            Bytes buffer = std::move(*spare);
            buffers.erase(spare);
            // Only bytes past its last size are cleared.
            buffer.resize(count);
            return buffer;
        }
    }
    return Bytes(count);
}

void give(Bytes&& buffer) {
    if (buffer.capacity() < keptFrom) return;
    // Declared before the lock, so a buffer the full pool refuses is freed after the mutex is
    // released.
    Bytes keep = std::move(buffer);
    std::lock_guard lock(mutex);
    if (kept().size() < keptAtMost) kept().push_back(std::move(keep));
}

void release() {
    // The same order here: the memory is freed outside the lock.
    std::vector<Bytes> freed;
    std::lock_guard lock(mutex);
    freed.swap(kept());
}

}  // namespace FrameBuffers
