#include "platform/Preferences.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <system_error>

#include "platform/AtomicFile.h"
#include "platform/FileDescriptor.h"
#include "platform/JsonDepth.h"
#include "platform/Paths.h"

namespace {

// The whole file when it is a regular file we can read; nullopt otherwise.
std::optional<std::string> readRegular(const std::filesystem::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return std::nullopt;
    FileDescriptor owned(fd);
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) return std::nullopt;
    std::string text;
    char buffer[65536];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) return text;
        text.append(buffer, static_cast<size_t>(n));
    }
}

}  // namespace

Preferences::Preferences(std::filesystem::path file) : file_(std::move(file)) {
    std::error_code error;
    if (!std::filesystem::exists(std::filesystem::symlink_status(file_, error))) return;
    std::optional<std::string> text = readRegular(file_);
    Json parsed = text && JsonDepth::within(*text) ? Json::parse(*text, nullptr, false) : Json();
    if (parsed.is_object()) {
        values_ = std::move(parsed);
        return;
    }
    // Whatever is there cannot be our settings: it is kept for the user to
    // look at, and this run starts from the defaults.
    auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::filesystem::path aside = file_;
    aside += ".broken-" + std::to_string(now);
    if (::rename(file_.c_str(), aside.c_str()) == 0) setAside_ = aside;
}

std::filesystem::path Preferences::suiteFile(const std::string& suite) {
    return Paths::userConfigFolder() / "Quorvel" / (suite + ".json");
}

void Preferences::registerDefaults(const Json& defaults) {
    std::lock_guard guard(mutex_);
    if (!defaults.is_object()) return;
    for (const auto& [key, value] : defaults.items()) defaults_[key] = value;
}

Preferences::Json Preferences::value(const std::string& key) const {
    std::lock_guard guard(mutex_);
    if (auto found = values_.find(key); found != values_.end()) return *found;
    if (auto found = defaults_.find(key); found != defaults_.end()) return *found;
    return nullptr;
}

bool Preferences::boolean(const std::string& key) const {
    Json stored = value(key);
    return stored.is_boolean() && stored.get<bool>();
}

std::string Preferences::string(const std::string& key) const {
    Json stored = value(key);
    return stored.is_string() ? stored.get<std::string>() : std::string();
}

void Preferences::set(const std::string& key, Json value) {
    std::lock_guard guard(mutex_);
    values_[key] = std::move(value);
    save();
}

void Preferences::remove(const std::string& key) {
    std::lock_guard guard(mutex_);
    values_.erase(key);
    save();
}

// A failed write keeps the value in memory for this run: the user's change
// still takes effect, and the next successful write stores it.
void Preferences::save() const {
    std::string text = values_.dump(-1, ' ', false, Json::error_handler_t::replace);
    try {
        AtomicFile::write(file_, text);
    } catch (const std::system_error&) {
    }
}
