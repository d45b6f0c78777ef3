#pragma once
// The line a user pastes into Quorvel's account section: the hub's address
// and certificate fingerprint, and for registering an invitation code after
// them. `serve` knows the address and keeps it in the data folder; `invite`,
// run later and apart from it, reads it back to print each code's line.
#include <filesystem>
#include <optional>
#include <string>

namespace Hub::Invitation {

// "https://ADDRESS:PORT FINGERPRINT" for a server listening at `url`. A
// server listening on all addresses is reached at the machine's first
// IPv4 address that is not a loopback one.
std::string addressLine(const std::string& url, const std::string& fingerprint);

// Keeps the address line in the data folder; a failure is reported to stderr
// and nothing more (the server runs on without it).
void remember(const std::filesystem::path& data, const std::string& line);
// The line `remember` kept, if any.
std::optional<std::string> remembered(const std::filesystem::path& data);

}  // namespace Hub::Invitation
