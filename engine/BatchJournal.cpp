#include "engine/BatchJournal.h"

#include <fcntl.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <system_error>
#include <vector>

#include "platform/AtomicFile.h"

namespace {

std::int64_t secondsOf(std::chrono::system_clock::time_point when) {
    return std::chrono::duration_cast<std::chrono::seconds>(when.time_since_epoch()).count();
}

// The lines are written as text rather than built as JSON trees first: a
// batch of thousands of small files appends a line per file and rewrites
// them all now and then, and the trees cost more than the disk.
void quoted(std::string& out, const std::string& text) {
    const bool plain =
        std::all_of(text.begin(), text.end(), [](char c) { return c >= 0x20 && c < 0x7f && c != '"' && c != '\\'; });
    if (!plain) {
        // Escapes, and bytes that are not UTF-8, as the JSON library writes them.
        out += Json(text).dump(-1, ' ', false, Json::error_handler_t::replace);
        return;
    }
    out += '"';
    out += text;
    out += '"';
}

void field(std::string& out, const char* name, const std::string& text) {
    out += '"';
    out += name;
    out += "\":";
    quoted(out, text);
}

void field(std::string& out, const char* name, std::int64_t number) {
    out += '"';
    out += name;
    out += "\":";
    out += std::to_string(number);
}

// One placed file as BatchRecords::fileJson has it.
void fileText(std::string& out, std::size_t index, const Placed& placed) {
    out += '{';
    field(out, "index", static_cast<std::int64_t>(index));
    out += ',';
    field(out, "name", placed.saved.name);
    out += ',';
    field(out, "location", placed.saved.location);
    out += ',';
    field(out, "size", placed.size);
    out += ',';
    field(out, "mtime", placed.mtime);
    out += '}';
}

// A batch as BatchRecords::save has it, with when it was last marked.
void batchText(std::string& out, const std::string& key, BatchRecords::State state,
               const std::map<std::size_t, Placed>& files, std::int64_t at) {
    out += '{';
    field(out, "key", key);
    out += ',';
    field(out, "state", BatchRecords::word(state));
    out += ",\"files\":[";
    for (const auto& [index, placed] : files) {
        if (out.back() == '}') out += ',';
        fileText(out, index, placed);
    }
    out += "],";
    field(out, "at", at);
    out += "}\n";
}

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
    std::string before;
    {
        std::ifstream in(file_, std::ios::binary);
        before.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (std::size_t from = 0; from < before.size();) {
        std::size_t end = std::min(before.find('\n', from), before.size());
        replay(records, before.substr(from, end - from));
        from = end + 1;
    }
    const std::int64_t oldest = secondsOf(now - keptFor);
    for (const auto& [key, at] : at_)
        if (at < oldest) records.forget(key);
    records_ = &records;
    records.keeper = this;
    // A file that already reads as a rewrite would leave it is kept as it
    // is: a rewrite is synced to disk, and would be at every start.
    std::size_t entries = 0;
    std::string text = wholeText(entries);
    if (text == before && openLog()) {
        written_ = entries;
        appended_ = 0;
        return;
    }
    replace(text, entries);
}

void BatchJournal::marked(const std::string& key, BatchRecords::State state) {
    const std::int64_t at = secondsOf(std::chrono::system_clock::now());
    at_[key] = at;
    std::string line = "{";
    field(line, "key", key);
    line += ',';
    field(line, "state", BatchRecords::word(state));
    line += ',';
    field(line, "at", at);
    append(line += "}\n");
}

void BatchJournal::remembered(const std::string& key, std::size_t index, const Placed& placed) {
    std::string line = "{";
    field(line, "key", key);
    line += ",\"file\":";
    fileText(line, index, placed);
    append(line += "}\n");
}

void BatchJournal::dropped(const std::string& key) {
    at_.erase(key);
    std::string line = "{";
    field(line, "drop", key);
    append(line += "}\n");
}

void BatchJournal::append(const std::string& line) {
    if (log_.get() < 0) return;
    // One write: a killed process leaves the line whole or not at all.
    if (::write(log_.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) return;
    // Rewritten only once that at least halves the file: a batch that adds
    // thousands of files appends them and is never written out again whole.
    const std::size_t held = records_->size() + records_->files();
    if (written_ + ++appended_ > std::max(rewriteAfter, 2 * held)) rewrite();
}

void BatchJournal::rewrite() {
    std::size_t entries = 0;
    std::string text = wholeText(entries);
    replace(text, entries);
}

std::string BatchJournal::wholeText(std::size_t& entries) {
    std::string text;
    std::unordered_map<std::string, std::int64_t> kept;
    const std::int64_t now = secondsOf(std::chrono::system_clock::now());
    records_->each([&](const std::string& key, BatchRecords::State state, const std::map<std::size_t, Placed>& files) {
        auto at = at_.find(key);
        const std::int64_t when = kept[key] = at == at_.end() ? now : at->second;
        entries += 1 + files.size();
        batchText(text, key, state, files, when);
    });
    at_ = std::move(kept);
    return text;
}

void BatchJournal::replace(const std::string& text, std::size_t entries) {
    log_.reset();
    try {
        AtomicFile::write(file_, text);
    } catch (const std::system_error&) {
        return;  // nothing is kept on disk this run; the records in memory still hold
    }
    openLog();
    written_ = entries;
    appended_ = 0;
}

bool BatchJournal::openLog() {
    log_ = FileDescriptor(::open(file_.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    return log_.get() >= 0;
}
