#include "engine/BatchRecords.h"

namespace {

// What a record costs beyond its text: the map node, the list node.
constexpr std::size_t overhead = 96;

const char* word(BatchRecords::State state) {
    switch (state) {
    case BatchRecords::State::accepted:
        return "accepted";
    case BatchRecords::State::complete:
        return "complete";
    case BatchRecords::State::cancelled:
        return "cancelled";
    }
    return "accepted";
}

std::optional<BatchRecords::State> stateOf(const std::string& text) {
    for (auto state : {BatchRecords::State::accepted, BatchRecords::State::complete, BatchRecords::State::cancelled})
        if (text == word(state)) return state;
    return std::nullopt;
}

}  // namespace

std::size_t BatchRecords::cost(const std::string& key) { return overhead + key.size(); }
std::size_t BatchRecords::cost(const Saved& saved) { return overhead + saved.name.size() + saved.location.size(); }

const BatchRecords::Batch* BatchRecords::find(const std::string& key) const {
    auto found = batches_.find(key);
    return found == batches_.end() ? nullptr : &found->second;
}

bool BatchRecords::accepted(const std::string& key) const {
    const Batch* batch = find(key);
    return batch && batch->state != State::cancelled;
}

bool BatchRecords::cancelled(const std::string& key) const {
    const Batch* batch = find(key);
    return batch && batch->state == State::cancelled;
}

bool BatchRecords::complete(const std::string& key) const {
    const Batch* batch = find(key);
    return batch && batch->state == State::complete;
}

BatchRecords::Batch& BatchRecords::make(const std::string& key) {
    auto [found, added] = batches_.try_emplace(key);
    if (added) {
        order_.push_back(key);
        found->second.place = std::prev(order_.end());
        bytes_ += cost(key);
        shrink(key);
    }
    return found->second;
}

void BatchRecords::mark(const std::string& key, State state) { make(key).state = state; }

std::optional<Saved> BatchRecords::saved(const std::string& key, std::size_t index) const {
    const Batch* batch = find(key);
    if (!batch) return std::nullopt;
    auto file = batch->files.find(index);
    if (file == batch->files.end()) return std::nullopt;
    return file->second;
}

void BatchRecords::remember(const std::string& key, std::size_t index, Saved saved) {
    // Only for a batch that was accepted: the records go with it.
    auto batch = batches_.find(key);
    if (batch == batches_.end()) return;
    if (auto old = batch->second.files.find(index); old != batch->second.files.end()) {
        bytes_ -= cost(old->second);
        batch->second.files.erase(old);
    }
    shrink(key, cost(saved));
    // A batch that alone outgrows the bound keeps the records it has.
    if (bytes_ + cost(saved) > maxBytes) return;
    bytes_ += cost(saved);
    batch->second.files.emplace(index, std::move(saved));
}

void BatchRecords::shrink(const std::string& keep, std::size_t room) {
    while ((batches_.size() > maxBatches || bytes_ + room > maxBytes) && order_.size() > 1) {
        std::string oldest = order_.front() == keep ? *std::next(order_.begin()) : order_.front();
        auto batch = batches_.find(oldest);
        bytes_ -= cost(oldest);
        for (const auto& [index, saved] : batch->second.files) bytes_ -= cost(saved);
        order_.erase(batch->second.place);
        batches_.erase(batch);
    }
}

Json BatchRecords::save() const {
    Json all = Json::array();
    for (const std::string& key : order_) {
        const Batch& batch = batches_.at(key);
        Json files = Json::array();
        for (const auto& [index, saved] : batch.files)
            files.push_back({{"index", index}, {"name", saved.name}, {"location", saved.location}});
        all.push_back({{"key", key}, {"state", word(batch.state)}, {"files", std::move(files)}});
    }
    return all;
}

void BatchRecords::load(const Json& saved) {
    if (!saved.is_array()) return;
    for (const Json& record : saved) {
        std::optional<std::string> key = stringAt(record, "key");
        std::optional<State> state = stateOf(stringAt(record, "state").value_or(""));
        if (!key || !state) continue;
        mark(*key, *state);
        const Json* files = valueAt(record, "files");
        if (!files || !files->is_array()) continue;
        for (const Json& file : *files) {
            std::optional<std::int64_t> index = integerAt(file, "index");
            std::optional<std::string> name = stringAt(file, "name");
            std::optional<std::string> location = stringAt(file, "location");
            if (index && *index >= 0 && name && location)
                remember(*key, static_cast<std::size_t>(*index), Saved{*name, *location});
        }
    }
}
