#pragma once
// The cryptographic primitives Quorvel stands on, over OpenSSL 3's EVP layer.
// Every OpenSSL object is owned by an RAII handle; failures are thrown as
// Crypto::Error carrying OpenSSL's own reason.

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

typedef struct evp_pkey_st EVP_PKEY;
typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace Crypto {

using Bytes = std::vector<uint8_t>;
using View = std::span<const uint8_t>;

// A failure inside the cryptographic library (bad point, failed
// authentication, ...). Deliberately not a ZintError: it is the platform's.
class Error : public std::runtime_error {
public:
    explicit Error(const std::string& what) : std::runtime_error(what) {}
};

// Throws Error with `context` and the reason OpenSSL queued, if any.
[[noreturn]] void fail(std::string_view context);

Bytes randomBytes(size_t count);
std::array<uint8_t, 32> sha256(View data);
Bytes hkdfSha256(View secret, View salt, std::string_view info, size_t length);
Bytes pbkdf2Sha256(std::string_view password, View salt, int iterations, size_t length);

// Standard Base64 (RFC 4648 alphabet, "=" padding, no line breaks).
std::string base64(View data);
// Strict decoding: nullopt for anything that is not canonical standard Base64.
std::optional<Bytes> fromBase64(std::string_view text);

std::string hex(View data);

// Overwrites a secret's bytes (all of its buffer) in a way the compiler keeps,
// then empties it.
void wipe(std::string& secret);

using KeyHandle = std::shared_ptr<EVP_PKEY>;

// A P-256 public key, parsed from its 65-byte X9.63 uncompressed form.
class PublicKey {
public:
    // Throws Error for a wrong length, a wrong prefix or a point off the curve.
    static PublicKey fromX963(View bytes);
    Bytes x963() const;
    // ECDSA-SHA256 over `message` with a DER signature; false for any mismatch
    // or a signature that does not parse.
    bool verify(View message, View derSignature) const;
    EVP_PKEY* get() const { return key_.get(); }

private:
    explicit PublicKey(KeyHandle key) : key_(std::move(key)) {}
    KeyHandle key_;
};

// A P-256 private key for ECDSA signing or ECDH agreement.
class PrivateKey {
public:
    static PrivateKey generate();
    // nullopt unless `raw` is 32 bytes holding a scalar in [1, n-1].
    static std::optional<PrivateKey> fromRaw(View raw);
    Bytes raw() const;                         // 32-byte big-endian scalar
    Bytes publicX963() const;                  // 65 bytes: 04 || X || Y
    Bytes sign(View message) const;            // ECDSA-SHA256, DER
    Bytes agree(const PublicKey& peer) const;  // ECDH: the 32-byte X coordinate

private:
    explicit PrivateKey(KeyHandle key) : key_(std::move(key)) {}
    KeyHandle key_;
};

// AES-256-GCM with one key and a caller-supplied 12-byte nonce per message,
// working in place so a frame is never copied to be sealed or opened.
class AesGcm {
public:
    static constexpr size_t tagSize = 16;
    static constexpr size_t nonceSize = 12;
    using Nonce = std::array<uint8_t, nonceSize>;

    explicit AesGcm(View key);
    AesGcm(AesGcm&&) noexcept;
    AesGcm& operator=(AesGcm&&) noexcept;
    ~AesGcm();

    void seal(const Nonce& nonce, std::span<uint8_t> data, std::span<uint8_t, tagSize> tag);
    // Throws Error when the tag does not authenticate.
    void open(const Nonce& nonce, std::span<uint8_t> data, std::span<const uint8_t, tagSize> tag);

private:
    struct ContextFree {
        void operator()(EVP_CIPHER_CTX* context) const;
    };
    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> encrypt_;
    std::unique_ptr<EVP_CIPHER_CTX, ContextFree> decrypt_;
};

}  // namespace Crypto
