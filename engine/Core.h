#pragma once
// The Engine's lock-guarded part: background threads hold it strongly, so a
// connection that outlives the Engine still finds its identity and folders.
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "engine/BatchJournal.h"
#include "engine/BatchRecords.h"
#include "platform/Placement.h"
#include "platform/Preferences.h"
#include "wire/Bytes.h"
#include "wire/Identity.h"

class Core {
public:
    // The waits a connection thread keeps to, fixed for the Engine's life.
    struct Waits {
        std::chrono::milliseconds ask;        // an offer waits this long for the user
        std::chrono::milliseconds resume;     // a broken batch waits this long for its sender
        std::chrono::milliseconds handshake;  // a connection must say what it wants within this
    };

    // `records` keeps the batch records for the next run; empty: this run only.
    Core(const std::filesystem::path& preferences, Waits waits, Identity me, const std::filesystem::path& records = {})
        : defaults(preferences),
          askLimit(waits.ask),
          resumeWait(waits.resume),
          handshakeLimit(waits.handshake),
          me(std::move(me)),
          journal(records) {
        if (!records.empty()) journal.load(batches);
    }

    Preferences defaults;  // thread-safe by itself
    const std::chrono::milliseconds askLimit;
    const std::chrono::milliseconds resumeWait;
    const std::chrono::milliseconds handshakeLimit;

    mutable std::mutex lock;
    Identity me;
    BatchRecords batches;      // accepted offers and their placed files, by Offer::key
    BatchJournal journal;      // the records' copy on disk, for the next run
    Placement::Placer placer;  // thread-safe by itself
    // Told of each file once it stands in the save folder, before it is recorded.
    std::function<void(const std::string& location)> placed;

    Identity identity() const {
        std::lock_guard guard(lock);
        return me;
    }
    // The chosen folder while it is a folder, else Downloads/Zint.
    std::filesystem::path saveFolder() const;
    std::filesystem::path partsFolder() const { return saveFolder() / ".zint-parts"; }
    // Places a finished part file under `name` without replacing anything;
    // the part keeps its name until the caller removes it.
    std::string commit(const std::filesystem::path& part, const std::string& name);
    // Writes `bytes` as the new part file `part`, then commits it; returns
    // where it went and how it stands there.
    Landed store(const std::filesystem::path& part, const std::string& name, ByteView bytes);
    // Where each of `parts` stands in the save folder under its second name
    // (placed by a run that did not live to record it); nullopt: nowhere there.
    std::vector<std::optional<std::string>> placedEarlier(const std::vector<std::filesystem::path>& parts) const;

private:
    // `place(folder)` into the chosen folder, or the default one; the
    // fallback (made when missing) when that folder cannot take it.
    template <typename Place>
    auto intoSaveFolder(Place place) -> decltype(place(std::filesystem::path()));
};
