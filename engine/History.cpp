/*
 * Keeps a newest-first array of entries in memory and writes the whole of it to the preferences
 * after add() and forget(). Long texts are held by messages_, so an entry that leaves the array
 * has its text forgotten in the same step. load() appends to what is already held, so it belongs
 * before the first add(), and only once.
 */
#include "engine/History.h"

#include <set>

#include "engine/Limits.h"

History::History(Preferences& defaults, std::filesystem::path messages)
    : defaults_(defaults), messages_(std::move(messages)) {}

void History::load() {
    Json stored = defaults_.value("history");
    if (!stored.is_array()) return;
    bool shortened = false;
    std::set<std::string> kept;
    for (Json entry : stored) {
        if (!entry.is_object()) continue;
        shortened |= messages_.shorten(entry);
        if (booleanAt(entry, "textCut").value_or(false)) kept.insert(stringAt(entry, "id").value_or(""));
        entries_.push_back(std::move(entry));
    }
    // Only an entry marked textCut still needs its text from aside.
    messages_.keepOnly(kept);
    if (shortened) store();
}

void History::add(Json entry, const std::optional<std::string>& text) {
    if (text) messages_.attach(entry, stringAt(entry, "id").value_or(""), *text);
    // A batch given up and later resumed to its end (or refused again)
    // replaces what its earlier end said.
    std::optional<std::string> batch = stringAt(entry, "batch");
    // The walk below goes from newest to oldest with the new entry counted first, so the refusals
    // past the limit are the oldest ones.
    std::size_t refusals = booleanAt(entry, "refused").value_or(false) ? 1 : 0;
    for (auto earlier = entries_.begin(); earlier != entries_.end();) {
        bool again = batch && stringAt(*earlier, "batch") == batch;
        // Refusals nobody answered are told without pushing the rest out.
        bool tooMany = booleanAt(*earlier, "refused").value_or(false) && ++refusals > Limits::refusalsKept;
        if (again || tooMany) {
            messages_.forget(stringAt(*earlier, "id").value_or(""));
            earlier = entries_.erase(earlier);
        } else {
            ++earlier;
        }
    }
    entries_.insert(entries_.begin(), std::move(entry));
    // The new entry is already in, so a list that was full loses one from the back, the oldest.
    while (entries_.size() > Limits::historyLimit) {
        messages_.forget(stringAt(entries_.back(), "id").value_or(""));
        entries_.erase(entries_.end() - 1);
    }
    store();
}

void History::forget(const std::optional<std::string>& id) {
    Json kept = Json::array();
    for (const Json& entry : entries_) {
        std::string entryId = stringAt(entry, "id").value_or("");
        if (!id || entryId == *id) {
            messages_.forget(entryId);
        } else {
            kept.push_back(entry);
        }
    }
    entries_ = std::move(kept);
    store();
}

// The pointer leads into entries_, so it must not be kept across add(), forget() or load().
const Json* History::find(const std::string& id) const {
    for (const Json& entry : entries_)
        if (stringAt(entry, "id") == id) return &entry;
    return nullptr;
}

std::optional<std::string> History::text(const std::string& id) const {
    if (const Json* entry = find(id)) return messages_.text(*entry);
    return std::nullopt;
}

void History::store() { defaults_.set("history", entries_); }
