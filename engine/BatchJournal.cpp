#include "engine/BatchJournal.h"

#include <fcntl.h>

#include <fstream>
#include <system_error>
#include <vector>

#include "platform/AtomicFile.h"

namespace {

std::int64_t secondsOf(std::chrono::system_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

std::string lineOf(const Json& entry) { return entry.dump(-1, ' ', false, Json::error_handler_t::replace) + "\n"; }

}  // namespace

// Lines: a batch as BatchRecords::save writes it, with "at"; a placed file
// {"key", "file"}; a batch let go {"drop"}.
void BatchJournal::replay(BatchRecords& records, const std::string& line) {
    Json entry = Json::parse(line, nullptr, false);
    if (!entry.is_object()) return;  // cut short
    std::optional<std::string> key = stringAt(entry, "key");
    if (std::optional<std::string> gone = stringAt(entry, "drop")) {
        records.forget(*gone);
        at_.erase(*gone);
    } else if (const Json* file = valueAt(entry, "file"); key && file) {
        if (auto placed = BatchRecords::fileOf(*file)) records.remember(*key, placed->first, std::move(placed->second));
    } else if (key) {
        records.load(Json::array({entry}));
        at_[*key] = integerAt(entry, "at").value_or(0);
    }
}

void BatchJournal::load(BatchRecords& records, std::chrono::system_clock::time_point now) {
    {
        std::ifstream in(file_, std::ios::binary);
        for (std::string line; std::getline(in, line);) replay(records, line);
    }
    const std::int64_t oldest = secondsOf(now - keptFor);
    for (const auto& [key, at] : at_)
        if (at < oldest) records.forget(key);
    records_ = &records;
    records.keeper = this;
    rewrite();
}

void BatchJournal::marked(const std::string& key, BatchRecords::State state) {
    const std::int64_t at = secondsOf(std::chrono::system_clock::now());
    at_[key] = at;
    append({{"key", key}, {"state", BatchRecords::word(state)}, {"at", at}});
}

void BatchJournal::remembered(const std::string& key, std::size_t index, const Placed& placed) {
    append({{"key", key}, {"file", BatchRecords::fileJson(index, placed)}});
}

void BatchJournal::dropped(const std::string& key) {
    at_.erase(key);
    append({{"drop", key}});
}

void BatchJournal::append(const Json& entry) {
    if (log_.get() < 0) return;
    const std::string line = lineOf(entry);
    // One write: a killed process leaves the line whole or not at all.
    if (::write(log_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
    if (++appended_ > std::max(rewriteAfter, written_)) rewrite();
}

void BatchJournal::rewrite() {
    log_.reset();
    std::string text;
    std::size_t entries = 0;
    std::unordered_map<std::string, std::int64_t> kept;
    const std::int64_t now = secondsOf(std::chrono::system_clock::now());
    for (Json& batch : records_->save()) {
        const std::string key = batch["key"].get<std::string>();
        auto at = at_.find(key);
        batch["at"] = kept[key] = at == at_.end() ? now : at->second;
        entries += 1 + batch["files"].size();
        text += lineOf(batch);
    }
    at_ = std::move(kept);
    try {
        AtomicFile::write(file_, text);
    } catch (const std::system_error&) {
        return;  // nothing is kept on disk this run; the records in memory still hold
    }
    log_ = FileDescriptor(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW));
    written_ = entries;
    appended_ = 0;
}
