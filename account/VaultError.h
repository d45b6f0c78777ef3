#pragma once
#include <stdexcept>
#include <string>

// A failure of the hub account, reported in words: what() is the complete
// Russian sentence the user sees, unchanged.
class VaultError : public std::runtime_error {
public:
    explicit VaultError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};
