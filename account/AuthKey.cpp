#include "account/AuthKey.h"

#include "platform/Crypto.h"
#include "platform/Unicode.h"

namespace Crypto {

std::string authKey(std::string_view login, std::string_view password) {
    constexpr int iterations = 200000;
    constexpr size_t length = 32;
    // The login is not trimmed here: whoever takes it from the user does that.
    std::string salt = "kdf-sign|" + Unicode::lowercase(login);
    std::string normalised = Unicode::nfkc(password);
    Bytes key =
        pbkdf2Sha256(normalised, View(reinterpret_cast<const uint8_t*>(salt.data()), salt.size()), iterations, length);
    wipe(normalised);
    return hex(key);
}

}  // namespace Crypto
