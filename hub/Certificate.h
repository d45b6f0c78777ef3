#pragma once
// The hub's TLS identity: a P-256 key and a self-signed certificate made on
// first start and kept in the data folder, or files the user already has.
#include <filesystem>
#include <string>

namespace Hub {

struct TlsFiles {
    std::filesystem::path certificate;  // PEM
    std::filesystem::path key;          // PEM
};

// The certificate and key in `folder`, made when missing (the key readable
// by its owner only). Throws std::runtime_error with the reason.
TlsFiles ensureSelfSigned(const std::filesystem::path& folder);
// Lower-case hex SHA-256 of the DER of the first certificate in the PEM file:
// what a client pins.
std::string fingerprint(const std::filesystem::path& certificate);

}  // namespace Hub
