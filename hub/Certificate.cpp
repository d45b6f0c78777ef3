/*
 * Creates the hub's key and self-signed certificate when either file is absent, and computes a
 * certificate's fingerprint. Generation builds the certificate in memory, signs it, then writes
 * key and certificate through a temporary file each. OpenSSL and stdio objects sit in owning
 * pointers, so the exceptions thrown on failure release them.
 */
#include "hub/Certificate.h"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <stdexcept>
#include <vector>

#include "platform/Crypto.h"
#include "platform/Owned.h"

namespace Hub {
namespace {

using KeyPtr = Owned<EVP_PKEY, EVP_PKEY_free>;
using CertificatePtr = Owned<X509, X509_free>;
using FilePtr = Owned<FILE, fclose>;

constexpr long validDays = 10 * 365;

void require(bool ok, const std::string& what) {
    if (!ok) throw std::runtime_error("TLS: " + what);
}

// Written to a temporary name and renamed, so a half-written file never
// stands where the next start looks.
void writePem(const std::filesystem::path& file, mode_t mode, const std::function<bool(FILE*)>& write) {
    std::filesystem::path temporary = file;
    temporary += ".new";
    // O_TRUNC clears what an interrupted write may have left under this name, and O_NOFOLLOW makes
    // the open fail if the name is a symbolic link.
    int descriptor = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
    require(descriptor >= 0, "не удалось создать " + temporary.string());
    FilePtr stream(fdopen(descriptor, "w"));
    // The stream takes over the descriptor only when fdopen succeeds; otherwise it must be closed
    // here, before require throws.
    if (!stream) ::close(descriptor);
    // Order matters: fflush moves stdio's buffer to the kernel, and only then can fsync put the
    // whole content on disk ahead of the rename.
    require(stream && write(stream.get()) && fflush(stream.get()) == 0 && fsync(fileno(stream.get())) == 0,
            "не удалось записать " + temporary.string());
    stream.reset();
    std::filesystem::rename(temporary, file);
}

void addExtension(X509* certificate, int id, const char* value) {
    X509V3_CTX context;
    X509V3_set_ctx_nodb(&context);
    // Issuer and subject are the same certificate, as it signs itself.
    X509V3_set_ctx(&context, certificate, certificate, nullptr, nullptr, 0);
    Owned<X509_EXTENSION, X509_EXTENSION_free> extension(X509V3_EXT_conf_nid(nullptr, &context, id, value));
    require(extension && X509_add_ext(certificate, extension.get(), -1) == 1, "расширение сертификата");
}

void makeSelfSigned(const TlsFiles& files) {
    KeyPtr key(EVP_EC_gen("P-256"));
    CertificatePtr certificate(X509_new());
    require(key && certificate, "ключ");
    X509* x509 = certificate.get();
    // The field counts from zero, so 2 means X.509 version 3, the one that allows extensions.
    X509_set_version(x509, 2);
    auto serial = Crypto::randomBytes(16);
    // With the top bit clear the serial fits 16 bytes in DER, where a set bit would need a leading
    // zero byte to stay positive.
    serial[0] &= 0x7f;
    Owned<BIGNUM, BN_free> number(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    BN_to_ASN1_INTEGER(number.get(), X509_get_serialNumber(x509));
    // Validity starts an hour back, so a client whose clock runs slightly behind does not see a
    // certificate from the future.
    X509_gmtime_adj(X509_getm_notBefore(x509), -3600);
    X509_gmtime_adj(X509_getm_notAfter(x509), validDays * 24 * 3600);
    X509_set_pubkey(x509, key.get());
    X509_NAME* name = X509_get_subject_name(x509);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>("quorvel-hub"), -1, -1,
                               0);
    X509_set_issuer_name(x509, name);
    addExtension(x509, NID_basic_constraints, "critical,CA:FALSE");
    // The signature covers every field set above, so any change to the certificate has to come
    // before this call.
    require(X509_sign(x509, key.get(), EVP_sha256()) > 0, "подпись");
    writePem(files.key, 0600, [&](FILE* out) {
        return PEM_write_PrivateKey(out, key.get(), nullptr, nullptr, 0, nullptr, nullptr) == 1;
    });
    writePem(files.certificate, 0644, [&](FILE* out) { return PEM_write_X509(out, x509) == 1; });
}

}  // namespace

TlsFiles ensureSelfSigned(const std::filesystem::path& folder) {
    TlsFiles files{folder / "hub-certificate.pem", folder / "hub-key.pem"};
    // One missing file remakes both, since a new key would not match the old certificate. The
    // fingerprint changes with them.
    if (!std::filesystem::exists(files.certificate) || !std::filesystem::exists(files.key)) makeSelfSigned(files);
    return files;
}

std::string fingerprint(const std::filesystem::path& certificate) {
    FilePtr stream(fopen(certificate.c_str(), "r"));
    require(stream != nullptr, "не удалось открыть " + certificate.string());
    CertificatePtr x509(PEM_read_X509(stream.get(), nullptr, nullptr, nullptr));
    require(x509 != nullptr, "в " + certificate.string() + " нет сертификата PEM");
    // Without an output buffer i2d_X509 only reports the encoded length.
    int length = i2d_X509(x509.get(), nullptr);
    require(length > 0, "сертификат");
    std::vector<uint8_t> der(static_cast<size_t>(length));
    // The second call advances the pointer it is given past the written bytes, so it gets a copy.
    unsigned char* cursor = der.data();
    i2d_X509(x509.get(), &cursor);
    return Crypto::hex(Crypto::sha256(der));
}

}  // namespace Hub
