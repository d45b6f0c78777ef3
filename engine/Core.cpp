#include "engine/Core.h"

#include <unistd.h>

#include "platform/Folders.h"
#include "transfer/PosixFile.h"

std::filesystem::path Core::saveFolder() const {
    std::string chosen = defaults.string("folder");
    std::error_code error;
    // Followed through links: a chosen folder that is gone, or a link to
    // nowhere, falls back to the default rather than failing every file.
    if (!chosen.empty() && std::filesystem::is_directory(std::filesystem::status(chosen, error))) return chosen;
    return Folders::downloads() / "Zint";
}

template <typename Place>
auto Core::intoSaveFolder(Place place) -> decltype(place(std::filesystem::path())) {
    // The folder is tried as it is: looking it over first costs two system
    // calls per file, which a batch of small files feels. Only when it cannot
    // take the file (gone, not a folder) is the fallback worked out and made.
    std::string chosen = defaults.string("folder");
    try {
        return place(chosen.empty() ? Folders::downloads() / "Zint" : std::filesystem::path(chosen));
    } catch (const std::system_error& failure) {
        if (failure.code().value() != ENOENT && failure.code().value() != ENOTDIR) throw;
    }
    std::filesystem::path folder = saveFolder();
    std::filesystem::create_directories(folder);
    return place(folder);
}

std::string Core::commit(const std::filesystem::path& part, const std::string& name) {
    return intoSaveFolder([&](const std::filesystem::path& folder) { return placer.place(part, folder, name); })
        .string();
}

Landed Core::store(const std::string& name, ByteView bytes) {
    // Several files are stored at once: the placer takes care of names.
    std::pair<int, std::filesystem::path> made =
        intoSaveFolder([&](const std::filesystem::path& folder) { return placer.create(folder, name); });
    try {
        PosixFile file = PosixFile::adopt(made.first, name);
        file.writeAt(0, bytes);
        Stamp stamp = file.stamp();
        file.close();
        return Landed{made.second.string(), stamp};
    } catch (...) {
        ::unlink(made.second.c_str());
        throw;
    }
}
