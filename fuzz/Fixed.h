#pragma once
// What the fuzz targets share: fixed keys, so that every run of an input
// meets the same channel, and a folder of their own.
#include <filesystem>
#include <string>

#include "engine/Engine.h"
#include "platform/Crypto.h"
#include "wire/Identity.h"

namespace Fixed {

inline Crypto::PrivateKey key(uint8_t seed) {
    Crypto::Bytes raw(32, seed);
    raw[0] = 0x11;
    return *Crypto::PrivateKey::fromRaw(raw);
}

inline Identity identity(const std::string& name, uint8_t seed) { return Identity{key(seed), name, "android"}; }

// A fresh folder under the temporary directory, made once per process.
inline const std::filesystem::path& root() {
    static const std::filesystem::path made = [] {
        std::string pattern = (std::filesystem::temp_directory_path() / "quorvel-fuzz-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) std::abort();
        return std::filesystem::path(pattern);
    }();
    return made;
}

// An Engine's options inside root(), discovery off: nothing leaves the process.
inline EngineOptions engineOptions() {
    EngineOptions options;
    options.support = root() / "support";
    options.preferences = root() / "settings.json";
    options.service = "Quorvel.fuzz";
    options.resources = root() / "resources";
    options.netClass = root() / "net";
    options.discovery = false;
    std::filesystem::create_directories(options.support);
    return options;
}

}  // namespace Fixed
