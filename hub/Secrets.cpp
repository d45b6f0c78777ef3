/*
 * Turns account keys into salted scrypt records and checks keys against them, and makes random
 * tokens, invitation codes and SHA-256 digests. Hashing, checking and the dummy check share one
 * scrypt helper, so a single process-wide semaphore bounds them together. A record carries its
 * salt and cost parameters, which the check compares with the constants here before it hashes.
 */
#include "hub/Secrets.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <semaphore>
#include <sstream>
#include <vector>

#include "hub/Limits.h"
#include "platform/Crypto.h"

namespace Hub::Secrets {
namespace {

// 16 MiB and about 50 ms a hash on a current processor.
constexpr uint64_t costN = 1 << 14;
constexpr uint64_t blockSize = 8;
constexpr uint64_t parallelism = 1;
constexpr size_t saltSize = 16;
constexpr size_t hashSize = 32;

std::counting_semaphore<concurrentKeyHashes> hashing(concurrentKeyHashes);

Crypto::Bytes scrypt(std::string_view key, const Crypto::Bytes& salt, uint64_t n, uint64_t r, uint64_t p) {
    Crypto::Bytes out(hashSize);
    hashing.acquire();
    // At these costs scrypt needs about 128 * 16384 * 8 bytes = 16 MiB, under the 64 MiB ceiling
    // passed here; raising N or r past that ceiling makes the call fail.
    int ok = EVP_PBE_scrypt(key.data(), key.size(), salt.data(), salt.size(), n, r, p, 64 * 1024 * 1024, out.data(),
                            out.size());
    // Given back before the result is checked, so a failed hash does not keep its slot.
    hashing.release();
    if (ok != 1) Crypto::fail("scrypt");
    return out;
}

// Accepts lower-case digits only, as "0a" to 10; an odd length or any other character gives
// nullopt, and empty text gives empty bytes.
std::optional<Crypto::Bytes> fromHex(const std::string& text) {
    if (text.size() % 2) return std::nullopt;
    Crypto::Bytes bytes;
    for (size_t i = 0; i < text.size(); i += 2) {
        auto nibble = [](char c) -> int {
            if (c >= '0' && c <= '9') return c - '0';
            if (c >= 'a' && c <= 'f') return c - 'a' + 10;
            return -1;
        };
        int high = nibble(text[i]), low = nibble(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<uint8_t>(high * 16 + low));
    }
    return bytes;
}

}  // namespace

std::string hashKey(std::string_view key) {
    Crypto::Bytes salt = Crypto::randomBytes(saltSize);
    std::ostringstream stored;
    stored << "scrypt$" << costN << "$" << blockSize << "$" << parallelism << "$" << Crypto::hex(salt) << "$"
           << Crypto::hex(scrypt(key, salt, costN, blockSize, parallelism));
    return stored.str();
}

bool keyMatches(std::string_view key, const std::string& stored) {
    std::vector<std::string> parts;
    std::istringstream in(stored);
    for (std::string part; std::getline(in, part, '$');) parts.push_back(part);
    // The costs must equal today's constants, so changing one makes every record stored with the
    // old value stop matching.
    if (parts.size() != 6 || parts[0] != "scrypt" || parts[1] != std::to_string(costN) ||
        parts[2] != std::to_string(blockSize) || parts[3] != std::to_string(parallelism)) {
        spendKeyCheck(key);
        return false;
    }
    auto salt = fromHex(parts[4]);
    auto expected = fromHex(parts[5]);
    // The length check also keeps the comparison below from reading past a short hash.
    if (!salt || !expected || expected->size() != hashSize) {
        spendKeyCheck(key);
        return false;
    }
    Crypto::Bytes actual = scrypt(key, *salt, costN, blockSize, parallelism);
    // Takes the same time wherever the first differing byte is.
    return CRYPTO_memcmp(actual.data(), expected->data(), hashSize) == 0;
}

void spendKeyCheck(std::string_view key) { scrypt(key, Crypto::Bytes(saltSize), costN, blockSize, parallelism); }

std::string newToken() { return Crypto::hex(Crypto::randomBytes(32)); }

std::string newInviteCode() {
    // No 0/O, 1/I/L, so a code read aloud or copied by hand survives.
    static const char alphabet[] = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
    constexpr size_t letters = sizeof(alphabet) - 1;
    std::string code;
    while (code.size() < 23) {
        for (uint8_t byte : Crypto::randomBytes(32)) {
            // With 31 letters the bound is 256 / 31 * 31 = 248: bytes 248 to 255 are dropped,
            // leaving each letter exactly 8 byte values.
            if (byte >= 256 / letters * letters) continue;  // no modulo bias
            // Dashes land at lengths 5, 11 and 17, so 23 characters are 20 letters and 3 dashes.
            if (code.size() % 6 == 5) code += '-';
            code += alphabet[byte % letters];
            if (code.size() == 23) break;
        }
    }
    return code;
}

// Unsalted, so equal texts give equal digests and one can be looked up by value.
std::string digest(std::string_view text) {
    auto hash = Crypto::sha256(Crypto::View(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return Crypto::hex(hash);
}

}  // namespace Hub::Secrets
