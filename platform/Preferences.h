#pragma once
// The per-user key-value store: one JSON object per suite, kept in a file
// under the config folder. Every change is written through at once, so a
// crash never loses a setting. A file that cannot be read or parsed (or is
// nested too deep) is moved aside and the store starts empty. Safe to use
// from any thread.
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

class Preferences {
public:
    using Json = nlohmann::json;

    explicit Preferences(std::filesystem::path file);

    // $XDG_CONFIG_HOME/Quorvel/<suite>.json
    static std::filesystem::path suiteFile(const std::string& suite);

    // Values reported for keys that hold nothing; `defaults` is an object.
    void registerDefaults(const Json& defaults);

    // The stored value, else the registered default, else null.
    Json value(const std::string& key) const;
    bool boolean(const std::string& key) const;        // anything but a Boolean reads false
    std::string string(const std::string& key) const;  // anything but a string reads ""

    void set(const std::string& key, Json value);
    void remove(const std::string& key);

    const std::filesystem::path& file() const { return file_; }
    // Where an unreadable settings file was moved when this store opened.
    const std::optional<std::filesystem::path>& setAside() const { return setAside_; }

private:
    void save() const;

    std::filesystem::path file_;
    std::optional<std::filesystem::path> setAside_;
    mutable std::mutex mutex_;
    Json values_ = Json::object();
    Json defaults_ = Json::object();
};
