/*
 * Writes and reads integers with the most significant byte first, so 0x01020304 becomes 01 02 03
 * 04 on any machine.
 */
#include "wire/Bytes.h"

void appendBE(Bytes& buffer, uint32_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) buffer.push_back(static_cast<uint8_t>(value >> shift));
}

void writeBE(uint8_t* at, uint32_t value) {
    for (int i = 0; i < 4; ++i) at[i] = static_cast<uint8_t>(value >> (24 - 8 * i));
}

void appendBE64(Bytes& buffer, uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) buffer.push_back(static_cast<uint8_t>(value >> shift));
}

uint32_t uint32BE(ByteView buffer, size_t offset) {
    // Widened before shifting: a plain byte promotes to signed int, and 0x80 << 24 reaches its
    // sign bit.
    return uint32_t{buffer[offset]} << 24 | uint32_t{buffer[offset + 1]} << 16 | uint32_t{buffer[offset + 2]} << 8 |
           uint32_t{buffer[offset + 3]};
}
