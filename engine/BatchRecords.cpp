/*
 * Keeps, per batch key, a state and the files placed for it, within a bound on batches and on
 * bytes. `mark` and `remember` add records, and both go through `shrink`, which drops the oldest
 * batches first. The map, the order list and the running totals change together, and the keeper is
 * told after they do, since it may read all records back from within the call. `load` replays
 * saved records through the same two methods, so the bounds hold there too.
 */
#include "engine/BatchRecords.h"

#include <sys/stat.h>

namespace {

// What a record costs beyond its text: the map node, the list node.
constexpr std::size_t overhead = 96;

std::optional<BatchRecords::State> stateOf(const std::string& text) {
    for (auto state : {BatchRecords::State::accepted, BatchRecords::State::complete, BatchRecords::State::cancelled})
        if (text == BatchRecords::word(state)) return state;
    return std::nullopt;
}

}  // namespace

const char* BatchRecords::word(State state) {
    switch (state) {
    case State::accepted:
        return "accepted";
    case State::complete:
        return "complete";
    case State::cancelled:
        return "cancelled";
    }
    return "accepted";
}

Placed Placed::of(Saved saved) {
    Placed placed{std::move(saved)};
    struct stat info {};
    // `stat` follows links, so a link to a regular file counts. On failure, or for a directory,
    // the size stays -1 and the time 0.
    if (::stat(placed.saved.location.c_str(), &info) == 0 && S_ISREG(info.st_mode)) {
        placed.size = info.st_size;
        placed.mtime = std::int64_t{info.st_mtim.tv_sec} * 1'000'000'000 + info.st_mtim.tv_nsec;
    }
    return placed;
}

bool Placed::stillThere() const {
    // Without this, a record of a missing file would match a file still missing, -1 against -1.
    if (size < 0) return false;
    Placed now = of(saved);
    return now.size == size && now.mtime == mtime;
}

std::size_t BatchRecords::cost(const std::string& key) { return overhead + key.size(); }
// Depends only on text that stays fixed while the record is kept, so `drop` subtracts what
// `remember` added. A 5-byte name and a 10-byte location cost 96 + 5 + 10 = 111.
std::size_t BatchRecords::cost(const Placed& placed) {
    return overhead + placed.saved.name.size() + placed.saved.location.size();
}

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

// A known batch keeps its place in the order, so age counts from when it was first made, not from
// the last mark.
BatchRecords::Batch& BatchRecords::make(const std::string& key) {
    auto [found, added] = batches_.try_emplace(key);
    if (added) {
        order_.push_back(key);
        found->second.place = std::prev(order_.end());
        bytes_ += cost(key);
        // Spares the batch just added, so `found` stays valid; a 4097th batch makes an older one
        // go.
        shrink(key);
    }
    return found->second;
}

void BatchRecords::mark(const std::string& key, State state) {
    make(key).state = state;
    if (keeper) keeper->marked(key, state);
}

std::optional<Placed> BatchRecords::saved(const std::string& key, std::size_t index) const {
    const Batch* batch = find(key);
    if (!batch) return std::nullopt;
    auto file = batch->files.find(index);
    if (file == batch->files.end()) return std::nullopt;
    return file->second;
}

void BatchRecords::remember(const std::string& key, std::size_t index, Placed placed) {
    // Only for a batch that was accepted: the records go with it.
    auto batch = batches_.find(key);
    if (batch == batches_.end()) return;
    if (auto old = batch->second.files.find(index); old != batch->second.files.end()) {
        bytes_ -= cost(old->second);
        batch->second.files.erase(old);
        --files_;
    }
    // Frees room before adding. It cannot drop `key`, so `batch` stays valid.
    shrink(key, cost(placed));
    // A batch that alone outgrows the bound keeps the records it has.
    if (bytes_ + cost(placed) > maxBytes) return;
    bytes_ += cost(placed);
    ++files_;
    const Placed& kept = batch->second.files.emplace(index, std::move(placed)).first->second;
    if (keeper) keeper->remembered(key, index, kept);
}

void BatchRecords::forget(const std::string& key) {
    auto batch = batches_.find(key);
    if (batch != batches_.end()) drop(batch);
}

void BatchRecords::drop(std::map<std::string, Batch>::iterator batch) {
    // Copied, because the nodes holding the key are erased before the keeper is told.
    const std::string key = batch->first;
    bytes_ -= cost(key);
    for (const auto& [index, placed] : batch->second.files) bytes_ -= cost(placed);
    files_ -= batch->second.files.size();
    order_.erase(batch->second.place);
    batches_.erase(batch);
    if (keeper) keeper->dropped(key);
}

void BatchRecords::shrink(const std::string& keep, std::size_t room) {
    // Stops at one batch, which is then `keep`, so `std::next` below has a second entry to name.
    while ((batches_.size() > maxBatches || bytes_ + room > maxBytes) && order_.size() > 1) {
        const std::string& oldest = order_.front() == keep ? *std::next(order_.begin()) : order_.front();
        drop(batches_.find(oldest));
    }
}

Json BatchRecords::save() const {
    Json all = Json::array();
    // The map is sorted by key; the list gives the age, which `load` needs to rebuild the same
    // order.
    for (const std::string& key : order_) {
        const Batch& batch = batches_.at(key);
        Json files = Json::array();
        for (const auto& [index, placed] : batch.files) files.push_back(fileJson(index, placed));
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
        // The state is marked already: a journal line for a mark carries no files, and those the
        // batch holds stay.
        if (!files || !files->is_array()) continue;
        for (const Json& file : *files)
            if (auto placed = fileOf(file)) remember(*key, placed->first, std::move(placed->second));
    }
}

Json BatchRecords::fileJson(std::size_t index, const Placed& placed) {
    return {{"index", index},
            {"name", placed.saved.name},
            {"location", placed.saved.location},
            {"size", placed.size},
            {"mtime", placed.mtime}};
}

std::optional<std::pair<std::size_t, Placed>> BatchRecords::fileOf(const Json& file) {
    std::optional<std::int64_t> index = integerAt(file, "index");
    std::optional<std::string> name = stringAt(file, "name");
    std::optional<std::string> location = stringAt(file, "location");
    // A negative index would turn into a huge one in the cast below. A missing size reads as -1,
    // so `stillThere` answers false for it.
    if (!index || *index < 0 || !name || !location) return std::nullopt;
    Placed placed{Saved{*name, *location}, integerAt(file, "size").value_or(-1), integerAt(file, "mtime").value_or(0)};
    return std::pair{static_cast<std::size_t>(*index), std::move(placed)};
}
