/*
 * Wraps OpenSSL for random bytes, hashing, key derivation, text encodings, P-256 keys and AES-GCM.
 * OpenSSL results mostly pass through check(), which hands a failure to fail(), and that turns the
 * library's queued reason into an Error. Input that is merely unacceptable is often answered
 * without a throw: fromBase64 and PrivateKey::fromRaw give nullopt, and verify gives false. Both
 * ways of importing a key meet in keyFrom(), and both ways of exporting a public key in
 * encodedPoint(). An AesGcm object sets its key once and then takes a fresh nonce for each
 * message.
 */
#include "platform/Crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>

#include <climits>

#include "platform/Owned.h"

namespace Crypto {
namespace {

using BigNum = Owned<BIGNUM, BN_clear_free>;
using Group = Owned<EC_GROUP, EC_GROUP_free>;
using Point = Owned<EC_POINT, EC_POINT_free>;
using PkeyContext = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using DigestContext = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using ParamBuilder = Owned<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>;
using Params = Owned<OSSL_PARAM, OSSL_PARAM_free>;
using Kdf = Owned<EVP_KDF, EVP_KDF_free>;
using KdfContext = Owned<EVP_KDF_CTX, EVP_KDF_CTX_free>;

// One prefix byte 04, then X and Y of 32 bytes each: 1 + 32 + 32 = 65.
constexpr size_t pointSize = 65;
constexpr size_t scalarSize = 32;
constexpr const char* curveName = "prime256v1";

// Takes over the caller's reference. Copies of a PublicKey or PrivateKey then share one EVP_PKEY,
// which is freed with the last of them.
KeyHandle own(EVP_PKEY* key) { return KeyHandle(key, EVP_PKEY_free); }

// For calls that return a pointer: passes it through so that the call can sit directly inside an
// owner's constructor, and throws on null before anything is owned.
template <typename T>
T* check(T* value, std::string_view context) {
    if (!value) fail(context);
    return value;
}

// For calls that return a status. OpenSSL reports failure as 0 or as a negative number, depending
// on the function, so both count; positive results such as a length pass.
void check(int result, std::string_view context) {
    if (result <= 0) fail(context);
}

// Several OpenSSL functions take lengths as int. A larger size would turn negative or wrap in the
// cast, so it is refused first.
int intSize(size_t size) {
    if (size > static_cast<size_t>(INT_MAX)) throw Error("buffer too large");
    return static_cast<int>(size);
}

// Builds an EC key from OSSL parameters; `selection` says which halves they hold.
KeyHandle keyFrom(const ParamBuilder& builder, int selection) {
    // The builder keeps pointers to the strings and numbers pushed into it and copies them only
    // here, so callers must keep those buffers alive until this call.
    Params params(check(OSSL_PARAM_BLD_to_param(builder.get()), "EC parameters"));
    PkeyContext context(check(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr), "EC context"));
    check(EVP_PKEY_fromdata_init(context.get()), "EC import");
    EVP_PKEY* key = nullptr;
    // Allocates the key and stores it in key, which own() then takes over.
    check(EVP_PKEY_fromdata(context.get(), &key, selection, params.get()), "EC import");
    return own(key);
}

Bytes encodedPoint(EVP_PKEY* key) {
    Bytes out(pointSize);
    size_t length = 0;
    check(EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, out.data(), out.size(), &length),
          "EC public key");
    // The key's point format decides the encoding; a compressed point would be 33 bytes starting
    // with 02 or 03 and is refused here.
    if (length != pointSize || out[0] != 0x04) throw Error("EC public key: not uncompressed");
    return out;
}

}  // namespace

void fail(std::string_view context) {
    std::string message(context);
    // Takes the oldest queued error, which is usually the root cause. The rest of the queue is
    // cleared below so that it cannot be blamed for a later, unrelated failure on this thread.
    unsigned long code = ERR_get_error();
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        message += ": ";
        message += reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    }
    ERR_clear_error();
    throw Error(message);
}

Bytes randomBytes(size_t count) {
    Bytes out(count);
    check(RAND_bytes(out.data(), intSize(count)), "random bytes");
    return out;
}

// The static is initialised once even when several threads arrive together. If the fetch fails,
// each call falls back to EVP_sha256() and still gives the same digest.
std::array<uint8_t, 32> sha256(View data) {
    // Fetched once: EVP_sha256() makes every digest look its implementation
    // up again, which costs ten times the hashing of a short text, and a
    // batch of thousands of files names each of its part files so. Kept for
    // the process's life, as the threads that hash may outlive any owner.
    static const EVP_MD* const fetched = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    std::array<uint8_t, 32> digest{};
    unsigned int length = 0;
    check(EVP_Digest(data.data(), data.size(), digest.data(), &length, fetched ? fetched : EVP_sha256(), nullptr),
          "SHA-256");
    return digest;
}

// Derives length bytes from secret; different info strings give independent outputs from the same
// secret and salt. HKDF with SHA-256 can yield at most 255 * 32 = 8160 bytes, and a longer request
// fails in the derive call and throws.
Bytes hkdfSha256(View secret, View salt, std::string_view info, size_t length) {
    Kdf kdf(check(EVP_KDF_fetch(nullptr, "HKDF", nullptr), "HKDF"));
    KdfContext context(check(EVP_KDF_CTX_new(kdf.get()), "HKDF"));
    // A writable array, because the parameter constructor takes a non-const char pointer.
    char digest[] = "SHA256";
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<uint8_t*>(secret.data()), secret.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<uint8_t*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(info.data()), info.size()),
        OSSL_PARAM_construct_end(),
    };
    Bytes out(length);
    check(EVP_KDF_derive(context.get(), out.data(), out.size(), params), "HKDF");
    return out;
}

Bytes pbkdf2Sha256(std::string_view password, View salt, int iterations, size_t length) {
    Bytes out(length);
    check(PKCS5_PBKDF2_HMAC(password.data(), intSize(password.size()), salt.data(), intSize(salt.size()), iterations,
                            EVP_sha256(), intSize(length), out.data()),
          "PBKDF2");
    return out;
}

std::string base64(View data) {
    // Four characters for each started group of three bytes: 4 bytes give 4 * ((4 + 2) / 3) = 8.
    // EVP_EncodeBlock also writes a closing NUL, which lands on the string's own terminator.
    std::string out(4 * ((data.size() + 2) / 3), '\0');
    int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data.data(), intSize(data.size()));
    out.resize(static_cast<size_t>(written));
    return out;
}

std::optional<Bytes> fromBase64(std::string_view text) {
    static constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    if (text.size() % 4 != 0) return std::nullopt;
    size_t padding = 0;
    // A non-empty text has at least four characters after the test above, so looking at the last
    // but one is in range.
    if (!text.empty() && text.back() == '=') padding = text[text.size() - 2] == '=' ? 2 : 1;
    Bytes out;
    out.reserve(text.size() / 4 * 3);
    uint32_t accumulator = 0;
    int bits = 0;
    // Stops before the padding; an = found earlier is not in the alphabet and is rejected like any
    // other stray character.
    for (size_t i = 0; i < text.size() - padding; ++i) {
        size_t value = alphabet.find(text[i]);
        if (value == std::string_view::npos) return std::nullopt;
        // Only the low bits of the accumulator still matter; older ones may shift out at the top.
        // For TWE= the values 19, 22 and 4 give the bytes 77 and 97 with two zero bits left over.
        // TWF= ends in 5 instead, leaves 01 and is refused.
        accumulator = (accumulator << 6) | static_cast<uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<uint8_t>(accumulator >> bits));
        }
    }
    // Canonical form only: the bits that padding leaves over must be zero.
    if (bits > 0 && (accumulator & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::string hex(View data) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t byte : data) {
        out.push_back(digits[byte >> 4]);
        out.push_back(digits[byte & 0x0f]);
    }
    return out;
}

// The size is tested first, so an empty view is never indexed. Whether the point lies on the curve
// is decided by the import in keyFrom().
PublicKey PublicKey::fromX963(View bytes) {
    if (bytes.size() != pointSize || bytes[0] != 0x04) throw Error("EC public key: not a 65-byte uncompressed point");
    ParamBuilder builder(check(OSSL_PARAM_BLD_new(), "EC parameters"));
    check(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curveName, 0), "EC parameters");
    check(OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, bytes.data(), bytes.size()),
          "EC parameters");
    return PublicKey(keyFrom(builder, EVP_PKEY_PUBLIC_KEY));
}

Bytes PublicKey::x963() const { return encodedPoint(key_.get()); }

// A failed set-up throws, but the verification itself does not: 0 and negative results both become
// false.
bool PublicKey::verify(View message, View derSignature) const {
    DigestContext context(check(EVP_MD_CTX_new(), "ECDSA"));
    check(EVP_DigestVerifyInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()), "ECDSA");
    int result =
        EVP_DigestVerify(context.get(), derSignature.data(), derSignature.size(), message.data(), message.size());
    // A rejected signature may leave errors queued; without this, the next fail() could report
    // them as its own reason.
    ERR_clear_error();
    return result == 1;
}

PrivateKey PrivateKey::generate() {
    return PrivateKey(own(check(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), "EC key generation")));
}

// Only the scalar is given, so the public half is computed as scalar times the curve's generator
// and both are imported together. A wrong length or a scalar outside the range gives nullopt,
// while a failure inside OpenSSL throws.
std::optional<PrivateKey> PrivateKey::fromRaw(View raw) {
    if (raw.size() != scalarSize) return std::nullopt;
    Group group(check(EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1), "EC group"));
    BigNum scalar(check(BN_bin2bn(raw.data(), intSize(raw.size()), nullptr), "EC scalar"));
    // Zero would give the point at infinity, and values from the group order n upwards only repeat
    // smaller scalars.
    if (BN_is_zero(scalar.get()) || BN_cmp(scalar.get(), EC_GROUP_get0_order(group.get())) >= 0) return std::nullopt;

    Point point(check(EC_POINT_new(group.get()), "EC point"));
    check(EC_POINT_mul(group.get(), point.get(), scalar.get(), nullptr, nullptr, nullptr), "EC point");
    uint8_t encoded[pointSize];
    // Returns the number of bytes written, 0 on failure, so it is compared with the full size
    // instead of going through check().
    if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, encoded, sizeof encoded, nullptr) !=
        pointSize)
        fail("EC point");

    ParamBuilder builder(check(OSSL_PARAM_BLD_new(), "EC parameters"));
    check(OSSL_PARAM_BLD_push_utf8_string(builder.get(), OSSL_PKEY_PARAM_GROUP_NAME, curveName, 0), "EC parameters");
    check(OSSL_PARAM_BLD_push_octet_string(builder.get(), OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded),
          "EC parameters");
    check(OSSL_PARAM_BLD_push_BN(builder.get(), OSSL_PKEY_PARAM_PRIV_KEY, scalar.get()), "EC parameters");
    return PrivateKey(keyFrom(builder, EVP_PKEY_KEYPAIR));
}

Bytes PrivateKey::raw() const {
    // Left null so that OpenSSL allocates the number; the BigNum below takes it over and clears it
    // when freeing.
    BIGNUM* value = nullptr;
    check(EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_PRIV_KEY, &value), "EC private key");
    BigNum scalar(value);
    Bytes out(scalarSize);
    // Pads with leading zeros to the full 32 bytes: a scalar of 1 becomes 31 zero bytes and then
    // 01. Without padding, fromRaw() would refuse short scalars by their length.
    check(BN_bn2binpad(scalar.get(), out.data(), intSize(out.size())), "EC private key");
    return out;
}

Bytes PrivateKey::publicX963() const { return encodedPoint(key_.get()); }

Bytes PrivateKey::sign(View message) const {
    DigestContext context(check(EVP_MD_CTX_new(), "ECDSA"));
    check(EVP_DigestSignInit(context.get(), nullptr, EVP_sha256(), nullptr, key_.get()), "ECDSA");
    size_t length = 0;
    // With no output buffer this asks only for the largest possible size.
    check(EVP_DigestSign(context.get(), nullptr, &length, message.data(), message.size()), "ECDSA");
    Bytes signature(length);
    check(EVP_DigestSign(context.get(), signature.data(), &length, message.data(), message.size()), "ECDSA");
    // A DER signature varies in length with the values of its two integers, so the buffer is cut
    // to what was really written.
    signature.resize(length);
    return signature;
}

// Asks for the size first, then derives. The result is the bare shared coordinate, not yet passed
// through a key derivation such as hkdfSha256().
Bytes PrivateKey::agree(const PublicKey& peer) const {
    PkeyContext context(check(EVP_PKEY_CTX_new(key_.get(), nullptr), "ECDH"));
    check(EVP_PKEY_derive_init(context.get()), "ECDH");
    check(EVP_PKEY_derive_set_peer(context.get(), peer.get()), "ECDH");
    size_t length = 0;
    check(EVP_PKEY_derive(context.get(), nullptr, &length), "ECDH");
    Bytes secret(length);
    check(EVP_PKEY_derive(context.get(), secret.data(), &length), "ECDH");
    secret.resize(length);
    return secret;
}

void AesGcm::ContextFree::operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }

// Keeps one context per direction with the cipher and key already set, so the key expansion is not
// repeated for each message.
AesGcm::AesGcm(View key)
    : encrypt_(check(EVP_CIPHER_CTX_new(), "AES-GCM")), decrypt_(check(EVP_CIPHER_CTX_new(), "AES-GCM")) {
    // Must come before the calls below, which read 32 bytes from key.data() without knowing its
    // size.
    if (key.size() != 32) throw Error("AES-256-GCM: key must be 32 bytes");
    check(EVP_EncryptInit_ex(encrypt_.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr), "AES-GCM");
    check(EVP_DecryptInit_ex(decrypt_.get(), EVP_aes_256_gcm(), nullptr, key.data(), nullptr), "AES-GCM");
}

// A moved-from object holds null contexts; it may be destroyed or assigned to, but not used to
// seal or open.
AesGcm::AesGcm(AesGcm&&) noexcept = default;
AesGcm& AesGcm::operator=(AesGcm&&) noexcept = default;
AesGcm::~AesGcm() = default;

// Encrypts data in place and writes the tag separately. The caller must never repeat a nonce under
// the same key, as GCM then loses both secrecy and authentication. The context is changed by each
// call, so one object must not seal on two threads at once.
void AesGcm::seal(const Nonce& nonce, std::span<uint8_t> data, std::span<uint8_t, tagSize> tag) {
    EVP_CIPHER_CTX* context = encrypt_.get();
    int length = 0;
    // Null for the cipher and key keeps those from the constructor; only the nonce changes.
    check(EVP_EncryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()), "AES-GCM");
    check(EVP_EncryptUpdate(context, data.data(), &length, data.data(), intSize(data.size())), "AES-GCM");
    check(EVP_EncryptFinal_ex(context, data.data() + length, &length), "AES-GCM");
    // The tag exists only once the final call has run.
    check(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_GET_TAG, tagSize, tag.data()), "AES-GCM");
}

// Decrypts in place before the tag can be checked, so after a throw data holds unauthenticated
// bytes and must be discarded.
void AesGcm::open(const Nonce& nonce, std::span<uint8_t> data, std::span<const uint8_t, tagSize> tag) {
    EVP_CIPHER_CTX* context = decrypt_.get();
    int length = 0;
    check(EVP_DecryptInit_ex(context, nullptr, nullptr, nullptr, nonce.data()), "AES-GCM");
    check(EVP_DecryptUpdate(context, data.data(), &length, data.data(), intSize(data.size())), "AES-GCM");
    // The expected tag has to be set before the final call, which does the comparison. The cast is
    // needed because this control call takes a non-const pointer.
    check(EVP_CIPHER_CTX_ctrl(context, EVP_CTRL_GCM_SET_TAG, tagSize, const_cast<uint8_t*>(tag.data())), "AES-GCM");
    if (EVP_DecryptFinal_ex(context, data.data() + length, &length) <= 0) fail("AES-GCM: authentication failed");
}

void wipe(std::string& secret) {
    // Uses capacity, not size, so that remains of a longer earlier value are overwritten too.
    OPENSSL_cleanse(secret.data(), secret.capacity());
    secret.clear();
}

}  // namespace Crypto
