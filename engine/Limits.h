#pragma once
// The Engine's limits and rhythms in one place: what a peer on the network
// can make it hold, how long it waits, and how often it looks again. Each
// number says why it is that number.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace Limits {

using namespace std::chrono_literals;

// --- The clock of the Engine ------------------------------------------------

// The Engine's own upkeep runs on this tick: ageing the device table,
// retrying typed addresses, syncing the account, waking Bluetooth.
inline constexpr std::chrono::milliseconds tick = 2s;
// Typed addresses are asked again this often: a device that comes back is
// listed within a few seconds without flooding one that stays away.
inline constexpr std::chrono::milliseconds manualProbeEvery = 8s;
// The account's device list is fetched this often, first at the first tick.
inline constexpr std::chrono::milliseconds accountSyncEvery = 60s;
// Bluetooth is woken this often while it is on: an adapter plugged in later
// starts serving without the user turning the setting off and on.
inline constexpr std::chrono::milliseconds bluetoothWakeEvery = 6s;
// Part files are looked over this often besides at start: a part only
// becomes stale after days (transfer/PartsSweep.h), so an hour late is on time.
inline constexpr std::chrono::milliseconds partsSweepEvery = 1h;
static_assert(manualProbeEvery % tick == 0s && accountSyncEvery % tick == 0s && bluetoothWakeEvery % tick == 0s &&
                  partsSweepEvery % tick == 0s,
              "each rhythm is a whole number of ticks");
// The page is told about changes at most this often.
inline constexpr std::chrono::milliseconds updateEvery = 80ms;

// --- The device table -------------------------------------------------------

// Devices listed at once: far more than any room holds.
inline constexpr std::size_t maxPeers = 256;
// A device heard over a network link is gone once it stays silent this long
// (it announces every two seconds); one found over a cable, a typed address
// or Bluetooth is only asked every few seconds, so it is kept longer.
inline constexpr std::chrono::milliseconds networkPeerAge = 6s;
inline constexpr std::chrono::milliseconds otherPeerAge = 14s;
// A worse link does not replace a better one heard within this time: the
// same device answering over Wi-Fi and a cable stays on the cable. An
// announcement is held to one missed beat, an answered probe to the
// network age.
inline constexpr std::chrono::milliseconds betterLinkHeld = 4s;
inline constexpr std::chrono::milliseconds betterLinkProbed = networkPeerAge;
// How often an announcement may make a proven device's id be checked at
// another address: a forged announcement costs its sender, not us.
inline constexpr std::chrono::milliseconds recheckEvery = 5s;
// Typed addresses remembered, newest first.
inline constexpr std::size_t manualAddresses = 8;
// How long a probe of a typed address or cable port may take to connect, and
// then to read or write: a device on the LAN answers well within it.
inline constexpr std::chrono::seconds probeConnect = 3s;
inline constexpr std::chrono::seconds probeReadWrite = 5s;

// --- Names and titles ---------------------------------------------------------

// This computer's own name, in characters: what fits the peer's list.
inline constexpr std::size_t ownNameCharacters = 40;
// A job named by the text it carries shows its first characters.
inline constexpr std::size_t textTitleCharacters = 80;

// --- Offers and incoming batches ------------------------------------------------

// Offers waiting for the user at once. When all are taken, the addresses
// holding them share them (Fairness::yielding): identities cost nothing, so
// one host making up many cannot crowd out another.
inline constexpr std::size_t maxPending = 5;
// How often an offer waiting for the user looks whether its sender is still there.
inline constexpr std::chrono::milliseconds senderCheck = 500ms;
// Files of a waiting offer the page lists; the count says how many came.
inline constexpr std::size_t offeredFilesShown = 50;

// --- Jobs -----------------------------------------------------------------------

// The computer is kept awake for transfers that run longer than this: one
// that ends sooner is over before sleep could matter, and asking logind
// over the system bus would cost it a connection and a thread.
inline constexpr std::chrono::milliseconds keepAwakeAfter = 2s;
// A running job posts its progress at most this often: often enough for a
// smooth bar, rarely enough that thousands of small files do not flood the
// main thread.
inline constexpr std::chrono::milliseconds progressInterval = 120ms;
// A send's read and write waits on TCP: the receiver may take its time to
// answer the offer (the user decides), but once bytes move a silent link is dead.
inline constexpr std::chrono::seconds sendRead = 90s;
inline constexpr std::chrono::seconds sendWrite = 20s;
// Connections a send tries before it gives up: a link that breaks a few
// times in a row is not coming back soon.
inline constexpr int sendRetries = 6;
// How long a stopped send may take to tell the receiver before its link is
// closed: on a slow link the frame in flight must leave first.
inline constexpr std::chrono::milliseconds stopGrace = 2s;
// Folders are planned again as their send starts unless a plan is younger
// than this (a send straight after choosing, as from the command line).
inline constexpr std::chrono::milliseconds freshPlan = 1s;
// A refusal that comes within the last fifteenth of the other side's answer
// time came from its clock, not from the user.
inline constexpr int unansweredFraction = 15;

// --- History ------------------------------------------------------------------

// Entries kept: a few weeks of ordinary use, small enough for the settings file.
inline constexpr std::size_t historyLimit = 60;
// Entries of offers refused without the user's answer kept at once: a host
// that offers again and again is told of without pushing the rest out.
inline constexpr std::size_t refusalsKept = 10;

}  // namespace Limits
