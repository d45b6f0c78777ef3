#pragma once
// The finished transfers, newest first, as the page lists them and the
// settings file keeps them (under "history"), at most Limits::historyLimit;
// long texts wait aside in Messages. Entries come back from a file the user
// may have edited, so any member may have any type. Main thread only.
#include <filesystem>
#include <optional>
#include <string>

#include "engine/Messages.h"
#include "platform/Preferences.h"
#include "wire/Json.h"

class History {
public:
    // `defaults` stores the entries; `messages` is the folder for long texts.
    History(Preferences& defaults, std::filesystem::path messages);

    // Reads the stored entries, bringing those of an earlier version into
    // today's form, and drops texts no entry needs any more.
    void load();
    // Puts `entry` first, with `text` kept aside when it is long, drops the
    // oldest past the limit, and stores the list.
    void add(Json entry, const std::optional<std::string>& text);
    // Forgets one entry, or all of them without an id.
    void forget(const std::optional<std::string>& id);

    const Json& entries() const { return entries_; }
    // The entry with this id, or null.
    const Json* find(const std::string& id) const;
    // The whole text of an entry, which the entry shows only the start of.
    std::optional<std::string> text(const std::string& id) const;

private:
    void store();

    Preferences& defaults_;
    Messages messages_;
    Json entries_ = Json::array();
};
