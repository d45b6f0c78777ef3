/*
 * Loads this device's signing key from disk, or makes and stores one, and derives the device id
 * from the public key. loadKey tries readKey first, and only when that yields nothing generates a
 * key and passes it to storeKey. Without a folder argument it uses supportFolder, which is
 * computed on the first call and stays fixed even if ZINT_SUPPORT changes later.
 */
#include "wire/Identity.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>

#include "platform/Paths.h"

namespace {

constexpr const char* keyFileName = "identity.key";

std::optional<Crypto::PrivateKey> readKey(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    // One byte more than a P-256 private key's 32, so an overlong file shows as 33 bytes instead
    // of being cut to a plausible key.
    Bytes raw(33);
    in.read(reinterpret_cast<char*>(raw.data()), static_cast<std::streamsize>(raw.size()));
    raw.resize(static_cast<size_t>(in.gcount()));
    return Crypto::PrivateKey::fromRaw(raw);
}

bool writeAll(int fd, ByteView bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The key file is born with mode 0600 under a temporary name and renamed into
// place, so it never exists, even briefly, with wider permissions.
void storeKey(const std::filesystem::path& file, ByteView raw) {
    std::filesystem::path temporary = file;
    temporary += "." + Crypto::hex(Crypto::randomBytes(8)) + ".tmp";
    int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return;
    // Synced before the rename, so that after a crash the final name does not stand for unwritten
    // contents.
    bool written = writeAll(fd, raw) && ::fsync(fd) == 0;
    // close comes first in the expression so that it runs even after a failed write.
    written = ::close(fd) == 0 && written;
    if (!written || ::rename(temporary.c_str(), file.c_str()) != 0) ::unlink(temporary.c_str());
}

}  // namespace

std::string Identity::id(ByteView publicKey) {
    auto digest = Crypto::sha256(publicKey);
    return Crypto::hex(ByteView(digest.data(), 8));
}

std::filesystem::path computeSupportFolder() {
    std::filesystem::path folder;
    if (const char* value = std::getenv("ZINT_SUPPORT")) {
        folder = value;
    } else {
        folder = Paths::userDataFolder() / "Zint";
    }
    std::error_code ignored;
    std::filesystem::create_directories(folder, ignored);
    return folder;
}

const std::filesystem::path& supportFolder() {
    static const std::filesystem::path folder = computeSupportFolder();
    return folder;
}

Crypto::PrivateKey loadKey(const std::filesystem::path& folder) {
    std::filesystem::path file = folder / keyFileName;
    if (auto stored = readKey(file)) return *stored;
    Crypto::PrivateKey key = Crypto::PrivateKey::generate();
    // If this fails, the key lasts for this run only and the next start makes another, with a
    // different id.
    storeKey(file, key.raw());
    return key;
}

Crypto::PrivateKey loadKey() { return loadKey(supportFolder()); }
