#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transfer/CancelFlag.h"
#include "transfer/Model.h"

// What the receiving side of a transfer asks of its owner (the Engine's
// connection). Every call comes from the transfer thread, except `store`,
// which a batch of many small files calls from several helper threads at
// once; implementations do their own locking.
class Receiver {
public:
    virtual ~Receiver() = default;

    virtual Identity identity() const = 0;
    // Where part files live; created with its parents when missing.
    virtual std::filesystem::path partsFolder() const = 0;
    // True when the offer continues one accepted before (the same
    // `Offer::key`: sender, batch and files): the user is not asked again.
    virtual bool alreadyAccepted(const Offer& offer) = 0;
    // Asks the user; may block for a long time.
    virtual bool ask(const Offer& offer) = 0;
    // The offer is accepted; the flag lets the user cancel from now on.
    virtual void started(const Offer& offer, std::shared_ptr<CancelFlag> flag) = 0;
    // Puts a complete part file in its final place; returns where it went.
    // The part may keep its name there as well (a second link to the placed
    // file) until the batch, having recorded it, removes it.
    virtual std::string commit(const std::filesystem::path& part, const std::string& name) = 0;
    // Writes a small file that arrived whole as the new part `part` and
    // commits it at once; returns where it went, or nullopt where this
    // receiver keeps every file in a part first.
    virtual std::optional<Landed> store(const std::filesystem::path& part, const std::string& name, ByteView bytes) {
        (void)part;
        (void)name;
        (void)bytes;
        return std::nullopt;
    }
    // Where each of `parts`, complete part files with a second name, stands
    // as a placed file (committed by a run that ended before it was recorded);
    // nullopt where it cannot be found.
    virtual std::vector<std::optional<std::string>> placedEarlier(const std::vector<std::filesystem::path>& parts) {
        return std::vector<std::optional<std::string>>(parts.size());
    }
    // The record of a file of this offer (by its key) committed by an earlier
    // connection.
    virtual std::optional<Saved> saved(const Offer& offer, std::size_t index) = 0;
    // `stamp`: how the file stood once written, where known.
    virtual void remember(const Offer& offer, std::size_t index, const Saved& saved, const Stamp& stamp) = 0;

    // Free bytes for the user on the volume holding `folder`; nullopt when the
    // system cannot tell. Tests override it to play a full disk.
    virtual std::optional<std::int64_t> freeSpace(const std::filesystem::path& folder) const;
};
