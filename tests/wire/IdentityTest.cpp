/*
 * Checks how a device's id follows from its public key, how loadKey() stores the private key, and
 * where the support folder lies. The file tests work in a fresh Sandbox folder, while umask and
 * the environment belong to the whole process, so tests that change them set them back or clear
 * them.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "support/ChannelPair.h"
#include "support/Sandbox.h"
#include "wire/Identity.h"

namespace fs = std::filesystem;

namespace {

Bytes fileBytes(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const fs::path& file, const Bytes& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

}  // namespace

TEST(Identity, IdIsFirstEightDigestBytesInLowerHex) {
    const std::string abc = "abc";
    // SHA-256 of "abc" begins with these eight bytes, written as 16 hex digits.
    EXPECT_EQ(Identity::id(ByteView(reinterpret_cast<const uint8_t*>(abc.data()), abc.size())), "ba7816bf8f01cfea");
    // A digest whose first byte is below 0x10 keeps its leading zero.
    for (uint8_t i = 0;; ++i) {
        Bytes input{i};
        // About one digest in sixteen starts below 0x10, so one-byte inputs are tried until one
        // does. Without padding, such an id would have 15 digits.
        if (Crypto::sha256(input)[0] < 0x10) {
            std::string id = Identity::id(input);
            EXPECT_EQ(id.size(), 16u);
            EXPECT_EQ(id[0], '0');
            EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
            break;
        }
    }
    Identity identity = makeIdentity();
    EXPECT_EQ(identity.id(), Identity::id(identity.publicKey()));
    EXPECT_EQ(identity.publicKey().size(), 65u);
    EXPECT_EQ(identity.publicKey()[0], 0x04);
}

TEST(Identity, KeyFileIsCreatedPrivateAndReused) {
    Sandbox folder;
    mode_t previous = umask(0);  // even a permissive umask must not widen the file
    Crypto::PrivateKey first = loadKey(folder.path);
    // Restored before any assertion can leave the test early.
    umask(previous);

    fs::path file = folder.path / "identity.key";
    struct stat info {};
    ASSERT_EQ(stat(file.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // The file holds the bare 32-byte scalar, with no header or encoding.
    EXPECT_EQ(info.st_size, 32);
    EXPECT_EQ(fileBytes(file), first.raw());

    Crypto::PrivateKey second = loadKey(folder.path);
    EXPECT_EQ(second.raw(), first.raw());
    // Only the key file is left behind: no temporary files.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder.path), fs::directory_iterator()), 1);
}

TEST(Identity, InvalidKeyFilesAreReplaced) {
    // The group order of P-256: a 32-byte value that is not a valid scalar.
    Bytes order{0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
    // Two wrong lengths, then two values of the right length outside the valid range, which runs
    // from 1 to the order minus 1.
    for (const Bytes& bad : {Bytes(31, 7), Bytes(33, 7), Bytes(32, 0), order}) {
        Sandbox folder;
        fs::path file = folder.path / "identity.key";
        writeFile(file, bad);
        Crypto::PrivateKey key = loadKey(folder.path);
        // The file must hold the very key that was returned, or the next start would load another
        // identity.
        EXPECT_EQ(fileBytes(file), key.raw()) << "size " << bad.size();
        EXPECT_NE(fileBytes(file), bad);
    }
}

TEST(Identity, SupportFolderFollowsEnvironment) {
    Sandbox folder;
    // Neither level exists yet, so both have to be created.
    fs::path inside = folder.path / "deeper" / "support";
    setenv("ZINT_SUPPORT", inside.c_str(), 1);
    EXPECT_EQ(computeSupportFolder(), inside);
    EXPECT_TRUE(fs::is_directory(inside));

    // Cleared first, so that the next result comes from XDG_DATA_HOME.
    unsetenv("ZINT_SUPPORT");
    setenv("XDG_DATA_HOME", folder.path.c_str(), 1);
    EXPECT_EQ(computeSupportFolder(), folder.path / "Zint");
    unsetenv("XDG_DATA_HOME");
}
