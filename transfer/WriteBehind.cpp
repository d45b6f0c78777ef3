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
    outgoingView_ = outgoing_;
    helper_.run([this] { inner_->write(outgoingView_); });
}

Bytes WriteBehind::hand(Bytes&& owner, ByteView bytes) {
    settle();
    if (bytes.size() < behindFrom) {
        inner_->write(bytes);
        return std::move(owner);
    }
    // The caller's buffer goes out as it is; the one written last comes back
    // (empty the first time).
    Bytes written = std::move(spare_);
    spare_.clear();
    outgoing_ = std::move(owner);
    outgoingView_ = bytes;  // a moved vector keeps its storage, so the view stays valid
    helper_.run([this] { inner_->write(outgoingView_); });
    return written;
}
