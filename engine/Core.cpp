#include "engine/Core.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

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
    std::string location =
        intoSaveFolder([&](const std::filesystem::path& folder) { return placer.link(part, folder, name); }).string();
    if (placed) placed(location);
    return location;
}

Landed Core::store(const std::filesystem::path& part, const std::string& name, ByteView bytes) {
    // Written whole as the part first: the name in the save folder only ever
    // shows the whole file, and the part says it was placed until recorded.
    int fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), part.string());
    Stamp stamp;
    try {
        PosixFile file = PosixFile::adopt(fd, name);
        file.writeAt(0, bytes);
        stamp = file.stamp();
        file.close();
    } catch (...) {
        ::unlink(part.c_str());
        throw;
    }
    return Landed{commit(part, name), stamp};
}

std::vector<std::optional<std::string>> Core::placedEarlier(const std::vector<std::filesystem::path>& parts) const {
    std::vector<std::optional<std::string>> found;
    for (const auto& twin : Placement::linkedAs(parts, saveFolder()))
        found.push_back(twin ? std::optional<std::string>(twin->string()) : std::nullopt);
    return found;
}
