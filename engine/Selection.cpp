#include "engine/Selection.h"

#include <algorithm>

bool Selection::add(Entry entry) {
    if (!paths_.insert(entry.file.path).second) return false;
    entries_.push_back(std::move(entry));
    return true;
}

void Selection::reserve(std::size_t more) {
    // Grown at least twofold, as adding one by one would: items added a
    // few at a time must not move the whole list each time.
    const std::size_t wanted = entries_.size() + more;
    if (wanted > entries_.capacity()) entries_.reserve(std::max(wanted, 2 * entries_.capacity()));
    if (static_cast<float>(wanted) > static_cast<float>(paths_.bucket_count()) * paths_.max_load_factor())
        paths_.reserve(std::max(wanted, 2 * paths_.size()));
}

void Selection::remove(std::size_t index) {
    if (index >= entries_.size()) return;
    paths_.erase(entries_[index].file.path);
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(index));
}

void Selection::drop(const std::vector<std::string>& sources) {
    // Every entry's path is in the set: those whose path left it are the ones to go.
    std::size_t before = paths_.size();
    for (const auto& source : sources) paths_.erase(source);
    if (paths_.size() != before)
        std::erase_if(entries_, [&](const Entry& entry) { return !paths_.contains(entry.file.path); });
}

void Selection::clear() {
    entries_.clear();
    paths_.clear();
}
