#pragma once
// What the user pastes to connect a hub: the invitation line that
// `quorvel-hub invite` prints (address, certificate fingerprint, code), or
// the address and fingerprint alone for signing in on one more computer.
// Read leniently: the hub's own "url: …" and "fingerprint: …" lines and a
// hub.json object read the same.
#include <optional>
#include <string>
#include <string_view>

struct HubLine {
    std::string url;
    std::string fingerprint;            // 64 lower-case hex digits
    std::optional<std::string> invite;  // the registration code, when given

    // Throws VaultError with a sentence that says what is missing or wrong.
    static HubLine parse(std::string_view text);
};
