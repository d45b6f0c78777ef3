#pragma once
// Part files outlive a broken transfer so that its sender can come back and
// continue; those of transfers nobody comes back for would pile up for good.
// The sweep removes parts nobody wrote to for `partsKeptFor`, then the oldest
// until the folder fits in `partsFolderLimit`. A part that a connection holds
// (PartHold) or that the caller names in `keep` (a batch waiting for its
// sender) is never removed.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <unordered_set>

namespace Transfer {

// Long enough for a weekend away from the other device, and a day more.
constexpr std::chrono::hours partsKeptFor{72};
// Room for a few interrupted films, small beside a disk that receives them.
constexpr std::int64_t partsFolderLimit = std::int64_t{8} << 30;

struct SweepLimits {
    std::chrono::seconds keptFor = partsKeptFor;
    std::int64_t folderLimit = partsFolderLimit;
};

struct Swept {
    std::size_t removed = 0;
    std::int64_t freed = 0;  // bytes of the parts removed
    std::int64_t left = 0;   // bytes of the parts left
};

// Whether `name` is one a part file gets: ".zint-", 24 hex digits, ".part",
// and ".1", ".2", ... for a second file of the same name in one offer.
bool isPartName(std::string_view name);

// Sweeps `folder` (nothing to do when it is missing). Only part files of
// ours are touched; anything else in the folder stays. Any thread.
Swept sweepParts(const std::filesystem::path& folder, const std::unordered_set<std::string>& keep,
                 std::chrono::system_clock::time_point now = std::chrono::system_clock::now(), SweepLimits limits = {});

}  // namespace Transfer
