/*
 * Moves long history texts into files named by entry id and leaves a preview in the entry. The
 * entry's "textCut" mark tells text() and shorten() which form they have, so attach() sets it only
 * once the file is written.
 */
#include "engine/Messages.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/Unicode.h"

namespace {

// Entry ids are made by this program, but the settings file may have been
// edited: only plain ids name files.
bool plainId(const std::string& id) {
    // With no dot or slash allowed, an id cannot lead fileOf() out of the folder.
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!plain) return false;
    }
    return true;
}

}  // namespace

std::filesystem::path Messages::fileOf(const std::string& entryId) const { return folder_ / (entryId + ".txt"); }

void Messages::attach(Json& entry, const std::string& entryId, const std::string& text) {
    std::string preview = Unicode::prefixCharacters(text, previewCharacters);
    entry["text"] = text;
    entry.erase("textCut");
    // Equal byte sizes mean nothing was cut: 500 characters stay inline, 501 go to a file.
    if (preview.size() == text.size() || !plainId(entryId)) return;
    try {
        AtomicFile::write(fileOf(entryId), text);
    } catch (const std::system_error&) {
        // The entry already holds the whole text, unmarked.
        return;
    }
    entry["text"] = preview;
    entry["textCut"] = true;
}

bool Messages::shorten(Json& entry) {
    const Json* text = valueAt(entry, "text");
    std::optional<std::string> id = stringAt(entry, "id");
    // An entry already cut is skipped: attaching its preview as the text would clear the mark and
    // lose the way to the file.
    if (!text || !text->is_string() || !id || booleanAt(entry, "textCut").value_or(false)) return false;
    // A copy, since attach() overwrites the value `text` points to.
    std::string whole = text->get<std::string>();
    attach(entry, *id, whole);
    return booleanAt(entry, "textCut").value_or(false);
}

std::optional<std::string> Messages::text(const Json& entry) const {
    std::optional<std::string> id = stringAt(entry, "id");
    if (id && plainId(*id) && booleanAt(entry, "textCut").value_or(false)) {
        std::ifstream in(fileOf(*id), std::ios::binary);
        // If the file cannot be opened, the preview is returned instead.
        if (in) return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    }
    return stringAt(entry, "text");
}

void Messages::forget(const std::string& entryId) {
    if (!plainId(entryId)) return;
    std::error_code ignored;
    std::filesystem::remove(fileOf(entryId), ignored);
}

void Messages::keepOnly(const std::set<std::string>& entryIds) {
    std::error_code error;
    // A folder that cannot be opened gives an empty loop, not an exception.
    for (const auto& file : std::filesystem::directory_iterator(folder_, error)) {
        std::string id = file.path().stem().string();
        // Files without the .txt extension go too, so the folder must hold nothing else; an empty
        // set clears it.
        if (file.path().extension() != ".txt" || !entryIds.contains(id)) {
            std::error_code ignored;
            std::filesystem::remove(file.path(), ignored);
        }
    }
}
