#pragma once
#include <stdexcept>
#include <string>

// A failure reported in words: what() is the complete Russian sentence the
// user sees, unchanged.
class ZintError : public std::runtime_error {
public:
    explicit ZintError(const std::string& message) : std::runtime_error(message) {}
    std::string message() const { return what(); }
};
