#pragma once
#include "wire/ByteStream.h"

// Closes the stream of an exchange on every way out of it.
class StreamGuard {
public:
    explicit StreamGuard(ByteStream& stream) : stream_(stream) {}
    StreamGuard(const StreamGuard&) = delete;
    StreamGuard& operator=(const StreamGuard&) = delete;
    ~StreamGuard() { stream_.close(); }

private:
    ByteStream& stream_;
};
