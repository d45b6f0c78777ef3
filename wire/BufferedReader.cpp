/*
 * Serves reads from one buffer that is refilled only when it is used up. fill loads it from the
 * inner stream, and read and readSome copy out of the part between start_ and end_. Once the inner
 * stream's readSome returns 0, passThrough_ stays set and reads go to that stream directly.
 */
#include "wire/BufferedReader.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "wire/FrameBuffers.h"

bool BufferedReader::fill(size_t most) {
    if (passThrough_) return false;
    if (buffer_.empty()) buffer_.resize(capacity);
    // Drops whatever is still buffered, so callers come here only with buffered() at 0; read gets
    // there by copying the leftovers first.
    start_ = end_ = 0;
    size_t got = inner_->readSome(std::span(buffer_).first(std::min(most, capacity)));
    if (got == 0) {
        passThrough_ = true;
        return false;
    }
    end_ = got;
    return true;
}

size_t BufferedReader::readSome(std::span<uint8_t> out) {
    if (out.empty()) return 0;
    if (buffered() == 0 && !fill(capacity)) return inner_->readSome(out);
    size_t count = std::min(out.size(), buffered());
    std::memcpy(out.data(), buffer_.data() + start_, count);
    start_ += count;
    return count;
}

Bytes BufferedReader::read(size_t count) {
    if (count == 0) return {};
    if (passThrough_) return inner_->read(count);
    const bool exact = std::exchange(exactNext_, false);
    Bytes out = FrameBuffers::take(count);
    size_t filled = std::min(count, buffered());
    if (filled > 0) std::memcpy(out.data(), buffer_.data() + start_, filled);
    start_ += filled;
    while (filled < count) {
        size_t left = count - filled;
        if (left >= capacity) {
            // The rest of a large body: straight from the stream into place.
            inner_->readInto(std::span(out).subspan(filled));
            exactNext_ = true;
            break;
        }
        // After a large body, read(4) asks for 4 bytes here and not 262144.
        if (!fill(exact ? left : capacity)) {
            Bytes rest = inner_->read(left);
            std::memcpy(out.data() + filled, rest.data(), left);
            break;
        }
        size_t taken = std::min(left, buffered());
        std::memcpy(out.data() + filled, buffer_.data() + start_, taken);
        start_ += taken;
        filled += taken;
    }
    return out;
}
