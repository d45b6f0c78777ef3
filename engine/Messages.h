#pragma once
// The texts in history, kept out of the state and the settings file: a text
// of up to 1 MiB would otherwise travel with every state event and be
// rewritten with every change of a setting. History entries carry a preview
// of the first `previewCharacters` characters and "textCut": true; the whole
// text waits in a file of its own (0600) in the support folder until its
// entry leaves history, and the page asks for it when the user copies it.
// Main thread only, like history itself.
#include <cstddef>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

#include "wire/Json.h"

class Messages {
public:
    static constexpr std::size_t previewCharacters = 500;

    explicit Messages(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // The entry's "text" and "textCut" for `text`: the text itself when short,
    // else its preview, with the whole text kept for `entryId`. Where the
    // whole text cannot be kept, the entry keeps it, so nothing is lost.
    void attach(Json& entry, const std::string& entryId, const std::string& text);
    // Brings an entry of an earlier version, with its whole text inline, into
    // the form attach() makes. True when the entry changed.
    bool shorten(Json& entry);
    // The whole text of a history entry: kept aside, or the entry's own.
    std::optional<std::string> text(const Json& entry) const;
    void forget(const std::string& entryId);
    // Removes every kept text whose entry is not among `entryIds`.
    void keepOnly(const std::set<std::string>& entryIds);

private:
    std::filesystem::path fileOf(const std::string& entryId) const;

    std::filesystem::path folder_;
};
