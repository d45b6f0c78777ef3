#pragma once
// Large frame buffers kept for the next frames: a bulk transfer then neither
// clears nor maps a fresh mebibyte for every frame it receives. Any thread.
#include <cstddef>

#include "wire/Bytes.h"

namespace FrameBuffers {

// Buffers from this size on are kept; smaller ones cost nothing to make.
inline constexpr std::size_t keptFrom = 64 << 10;
// Buffers kept at most, whatever the number of transfers.
inline constexpr std::size_t keptAtMost = 4;

// `count` bytes; from a kept buffer their contents are whatever they were.
Bytes take(std::size_t count);
// Keeps a large buffer for a later take; others are just freed.
void give(Bytes&& buffer);
// Frees the kept buffers: once no transfer runs, a program that stays on
// holds none of them.
void release();

}  // namespace FrameBuffers
