#include "engine/BatchRecords.h"

#include <algorithm>

void BatchRecords::accept(const std::string& key) {
    if (batches_.contains(key)) return;
    if (batches_.size() >= maxBatches) {
        batches_.erase(order_.front());
        order_.pop_front();
    }
    batches_[key];
    order_.push_back(key);
}

std::optional<Saved> BatchRecords::saved(const std::string& key, std::size_t index) const {
    auto batch = batches_.find(key);
    if (batch == batches_.end()) return std::nullopt;
    auto file = batch->second.find(index);
    if (file == batch->second.end()) return std::nullopt;
    return file->second;
}

void BatchRecords::remember(const std::string& key, std::size_t index, Saved saved) {
    // Only for an accepted batch: the records go with it.
    auto batch = batches_.find(key);
    if (batch != batches_.end()) batch->second[index] = std::move(saved);
}

void BatchRecords::forget(const std::string& key) {
    if (batches_.erase(key) == 0) return;
    order_.erase(std::find(order_.begin(), order_.end(), key));
}
