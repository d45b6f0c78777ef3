/*
 * Derives the application's D-Bus name from the support folder and locates the bundled files.
 * Neither function keeps state.
 */
#include "app/Instance.h"

#include "platform/Crypto.h"

namespace Instance {

namespace fs = std::filesystem;

std::string applicationId(const char* support) {
    const std::string base = "app.quorvel.Quorvel";
    if (!support || !*support) return base;
    fs::path normal = fs::path(support).lexically_normal();
    // "/a/b/" has no filename after normalizing, so its parent "/a/b" is used and both spellings
    // give the same name.
    if (!normal.has_filename()) normal = normal.parent_path();
    const std::string folder = normal.string();
    const auto digest = Crypto::sha256({reinterpret_cast<const uint8_t*>(folder.data()), folder.size()});
    // Eight digest bytes keep the name short. A part of a D-Bus name may not start with a digit,
    // as hex can, so letters precede it.
    return base + ".Instance_" + Crypto::hex({digest.data(), 8});
}

fs::path resources() {
    std::error_code error;
    const fs::path program = fs::read_symlink("/proc/self/exe", error).parent_path();
    for (const fs::path& candidate : {program / "resources", program.parent_path() / "share" / "quorvel"}) {
        // With an error code a missing folder counts as false instead of throwing. The final
        // fallback is returned unchecked.
        if (fs::is_directory(candidate / "web", error)) return candidate;
    }
    return fs::path(QUORVEL_DATA_DIR);
}

}  // namespace Instance
