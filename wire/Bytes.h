#pragma once
#include <cstdint>
#include <span>
#include <vector>

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

// The largest data payload of one frame over TCP; also bounds every frame
// body and paces the sender's retry budget.
constexpr std::int64_t maxChunk = 1048576;

void appendBE(Bytes& buffer, uint32_t value);
// Into place: the caller guarantees four bytes at `at`.
void writeBE(uint8_t* at, uint32_t value);
// The caller guarantees at least offset + 4 bytes.
uint32_t uint32BE(ByteView buffer, size_t offset);
void appendBE64(Bytes& buffer, uint64_t value);
