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
// Items one account may keep; deleted ones stay listed, for other devices to
// learn of the deletion, but no longer count.
inline constexpr int64_t maxItemsPerAccount = 10000;
// Signed-in sessions per account; a new sign-in past this drops the oldest.
inline constexpr int64_t maxTokensPerAccount = 100;
// Failed sign-ins for one login from one client address within the window,
// before 429; and for one login from all addresses together, much higher, so
// that a stranger locks out only their own address and the owner still gets in
// from theirs, while guessing from many addresses stays bounded too.
inline constexpr int64_t maxFailedLogins = 10;
inline constexpr int64_t maxFailedLoginsFromAll = 100;
inline constexpr std::chrono::minutes failedLoginWindow{15};
// A session not used for this long is over; its last use is written at most
// once per refresh period, so that reads stay reads.
inline constexpr std::chrono::days tokenIdleLifetime{90};
inline constexpr std::chrono::hours tokenUseRefresh{1};
// Invitation codes one `invite` command prints.
inline constexpr int maxInvitesAtOnce = 1000;

// Requests handled at once, and waiting for a handler, before 503.
inline constexpr size_t requestThreads = 16;
inline constexpr size_t maxQueuedRequests = 4096;
// Key hashes computed at once: each takes 16 MiB of memory. Sign-ins and
// registrations wait for one on a queue of their own, so that a flood of them
// never holds up a signed-in request; past maxWaitingSignIns they get 429.
inline constexpr int concurrentKeyHashes = 2;
inline constexpr size_t maxWaitingSignIns = 32;

// Open connections, handshaking or idle ones included. A new connection past
// the cap pushes out the one idle the longest, so that silent connections
// cannot shut a real client out; each costs a descriptor and a TLS session.
inline constexpr size_t maxConnections = 2048;
// Connections the kernel holds for us before we accept them.
inline constexpr int listenBacklog = 1024;
// A TLS handshake not finished by then is dropped.
inline constexpr std::chrono::seconds tlsHandshakeDeadline{10};
// TLS handshakes under way at once: each holds one of the TLS backend's
// helper threads (about ten) until the client answers, so a crowd of clients
// that send their hello and then stall would hold them all. Past this,
// clients whose hello has come wait their turn, those of networks with the
// fewest connections waiting first, so that a few hosts with hundreds of
// connections do not hold up a client with one; and while some wait, a
// handshake not done within handshakeTurn gives its helper up.
inline constexpr size_t maxRunningHandshakes = 8;
inline constexpr std::chrono::milliseconds handshakeTurn{1000};
// A kept-alive connection with no request for this long is closed.
inline constexpr std::chrono::seconds idleConnectionTimeout{60};
// What is read and thrown away of a refused request's body before its
// connection is closed, so that the refusal reaches the client before a reset.
inline constexpr size_t maxDiscardedBody = 1024 * 1024;
inline constexpr std::chrono::seconds discardDeadline{2};
// Requests whose store work is committed together with one flush to disk (SQLite).
inline constexpr size_t maxCommitBatch = 256;
// PostgreSQL connections of one hub process: one per request thread, so that
// no request waits for another's; several processes on one database need
// this many times their number below the server's max_connections (100 by default).
inline constexpr size_t maxDatabaseConnections = requestThreads;
// How long a request waits for a free connection before 503.
inline constexpr std::chrono::seconds maxDatabaseWait{10};

}  // namespace Hub
