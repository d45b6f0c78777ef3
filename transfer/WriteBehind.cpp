#include "transfer/WriteBehind.h"

namespace {
constexpr size_t behindFrom = 256 << 10;
}

WriteBehind::~WriteBehind() {
    if (pending_.valid()) pending_.wait();
}

void WriteBehind::settle() {
    if (!pending_.valid()) return;
    pending_.get();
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
    pending_ = std::async(std::launch::async, [this] { inner_->write(outgoing_); });
}
