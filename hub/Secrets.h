#pragma once
// What the hub keeps instead of secrets: a memory-hard hash of each account's
// key, and the SHA-256 of each token and invitation code.
#include <string>
#include <string_view>

namespace Hub::Secrets {

// scrypt with a fresh salt, written as "scrypt$N$r$p$<salt hex>$<hash hex>".
std::string hashKey(std::string_view key);
// Whether `key` hashes to `stored`; a stored value that does not parse never
// matches. Costs the same whether or not it matches.
bool keyMatches(std::string_view key, const std::string& stored);
// Spends the time of one keyMatches, for a login that does not exist.
void spendKeyCheck(std::string_view key);

// 32 random bytes as 64 lower-case hex digits.
std::string newToken();
// An invitation code: 20 letters and digits that are hard to confuse, in
// groups of five joined by "-".
std::string newInviteCode();
// Lower-case hex SHA-256 of the text.
std::string digest(std::string_view text);

}  // namespace Hub::Secrets
