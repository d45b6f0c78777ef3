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

void Selection::drop(const std::vector<std::filesystem::path>& sources) {
    std::unordered_set<std::string> gone;
    for (const auto& source : sources)
        if (paths_.erase(source.native())) gone.insert(source.native());
    if (!gone.empty())
        std::erase_if(entries_, [&](const Entry& entry) { return gone.contains(entry.source.native()); });
}

void Selection::clear() {
    entries_.clear();
    paths_.clear();
}
