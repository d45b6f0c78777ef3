#pragma once
// Everything a client of the hub can make it hold or spend, in one place.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Hub {

// Request bodies larger than this are refused before they are read.
inline constexpr size_t maxBodySize = 256 * 1024;
// A sync item's blob, in bytes of UTF-8.
inline constexpr size_t maxBlobSize = 64 * 1024;
// Collection names and item ids: at most this many characters of [A-Za-z0-9._-].
inline constexpr size_t maxNameLength = 128;
// A login (the account's e-mail), a password key and a device name, in bytes.
inline constexpr size_t maxLoginLength = 256;
inline constexpr size_t maxKeyLength = 1024;
inline constexpr size_t maxDeviceLength = 256;
// One listing page, and the default when the client names none.
inline constexpr int64_t maxListLimit = 500;
// Items one account may keep (deleted ones included, so that they stay listed).
inline constexpr int64_t maxItemsPerAccount = 10000;
// Signed-in sessions per account; a new sign-in past this drops the oldest.
inline constexpr int64_t maxTokensPerAccount = 100;
// Failed sign-ins for one login within the window, before 429.
inline constexpr int64_t maxFailedLogins = 10;
inline constexpr std::chrono::minutes failedLoginWindow{15};
// Invitation codes one `invite` command prints.
inline constexpr int maxInvitesAtOnce = 1000;

// Requests handled at once, and waiting for a handler, before 503.
inline constexpr size_t requestThreads = 16;
inline constexpr size_t maxQueuedRequests = 4096;
// Key hashes computed at once: each takes memoryHardBytes of memory.
inline constexpr int concurrentKeyHashes = 2;
// Requests whose store work is committed together with one flush to disk.
inline constexpr size_t maxCommitBatch = 256;

}  // namespace Hub
