#pragma once
#include <filesystem>
#include <string>

#include "platform/Crypto.h"
#include "wire/Bytes.h"

// This device's long-lived signing identity.
struct Identity {
    Crypto::PrivateKey key;
    std::string name;
    std::string platform;

    Bytes publicKey() const { return key.publicX963(); }
    std::string id() const { return id(publicKey()); }

    // The device identifier of a public key: the first 8 bytes of its SHA-256
    // in lower-case hexadecimal.
    static std::string id(ByteView publicKey);
};

// A remote device: verified over a channel, or known from elsewhere.
struct Peer {
    std::string id;
    std::string name;
    std::string platform;
    bool operator==(const Peer&) const = default;
};

// The per-user folder holding identity.key: $ZINT_SUPPORT when set (even
// empty), else the XDG data folder + "Zint". Computed and created once.
const std::filesystem::path& supportFolder();
// The same rule evaluated now, without caching (creates the folder too).
std::filesystem::path computeSupportFolder();

// The stored signing key of `folder`, or a new one written there when the
// file is missing or invalid. Never fails; a failed write goes unnoticed.
Crypto::PrivateKey loadKey(const std::filesystem::path& folder);
Crypto::PrivateKey loadKey();
