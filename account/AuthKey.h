#pragma once
// The value the hub receives in place of the account's password, so the
// password itself never leaves this computer.
#include <string>
#include <string_view>

namespace Crypto {

// PBKDF2-HMAC-SHA256 (200000 rounds) of the NFKC password, salted with
// "kdf-sign|" and the fully lower-cased login; 64 lower-case hex digits.
// Slow on purpose: call it off the main thread.
std::string authKey(std::string_view login, std::string_view password);

}  // namespace Crypto
