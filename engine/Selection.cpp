#include "engine/Selection.h"

bool Selection::add(Entry entry) {
    if (!paths_.insert(entry.source.native()).second) return false;
    entries_.push_back(std::move(entry));
    return true;
}

void Selection::remove(std::size_t index) {
    if (index >= entries_.size()) return;
    paths_.erase(entries_[index].source.native());
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

void Selection::clear() {
    entries_.clear();
    paths_.clear();
}
