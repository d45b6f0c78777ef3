#include "transfer/WriteBehind.h"

namespace {
constexpr size_t behindFrom = 256 << 10;
}

void WriteBehind::settle() {
    if (!helper_.pending()) return;
    helper_.await();
    std::swap(spare_, outgoing_);
}

Bytes WriteBehind::read(size_t count) {
    settle();
    return inner_->read(count);
}

void WriteBehind::write(ByteView bytes) {
    settle();
    // A helper thread costs more than it saves on a small frame.
    if (bytes.size() < behindFrom) {
        inner_->write(bytes);
        return;
    }
    spare_.assign(bytes.begin(), bytes.end());
    std::swap(spare_, outgoing_);
    helper_.run([this] { inner_->write(outgoing_); });
}
