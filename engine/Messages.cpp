#include "engine/Messages.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>

#include "platform/FileDescriptor.h"
#include "platform/Unicode.h"

namespace {

// Entry ids are made by this program, but the settings file may have been
// edited: only plain ids name files.
bool plainId(const std::string& id) {
    if (id.empty() || id.size() > 64) return false;
    for (char c : id) {
        bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        if (!plain) return false;
    }
    return true;
}

bool writeFile(const std::filesystem::path& file, const std::string& text) {
    std::filesystem::path temporary = file;
    temporary += ".new";
    FileDescriptor out(::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (out.get() < 0) return false;
    for (std::size_t written = 0; written < text.size();) {
        ssize_t n = ::write(out.get(), text.data() + written, text.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        written += static_cast<std::size_t>(n);
    }
    if (::fsync(out.get()) != 0 || ::close(out.release()) != 0) return false;
    return ::rename(temporary.c_str(), file.c_str()) == 0;
}

}  // namespace

std::filesystem::path Messages::fileOf(const std::string& entryId) const { return folder_ / (entryId + ".txt"); }

void Messages::attach(Json& entry, const std::string& entryId, const std::string& text) {
    std::string preview = Unicode::prefixCharacters(text, previewCharacters);
    entry["text"] = text;
    entry.erase("textCut");
    if (preview.size() == text.size() || !plainId(entryId)) return;
    std::error_code error;
    std::filesystem::create_directories(folder_, error);
    ::chmod(folder_.c_str(), 0700);
    if (!writeFile(fileOf(entryId), text)) return;
    entry["text"] = preview;
    entry["textCut"] = true;
}

bool Messages::shorten(Json& entry) {
    const Json* text = valueAt(entry, "text");
    std::optional<std::string> id = stringAt(entry, "id");
    if (!text || !text->is_string() || !id || booleanAt(entry, "textCut").value_or(false)) return false;
    std::string whole = text->get<std::string>();
    attach(entry, *id, whole);
    return booleanAt(entry, "textCut").value_or(false);
}

std::optional<std::string> Messages::text(const Json& entry) const {
    std::optional<std::string> id = stringAt(entry, "id");
    if (id && plainId(*id) && booleanAt(entry, "textCut").value_or(false)) {
        std::ifstream in(fileOf(*id), std::ios::binary);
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
    for (const auto& file : std::filesystem::directory_iterator(folder_, error)) {
        std::string id = file.path().stem().string();
        if (file.path().extension() != ".txt" || !entryIds.contains(id)) {
            std::error_code ignored;
            std::filesystem::remove(file.path(), ignored);
        }
    }
}
