#pragma once
#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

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
    // Moves a complete part file to its final place; returns where it went.
    virtual std::string commit(const std::filesystem::path& part, const std::string& name) = 0;
    // Writes a small file that arrived whole straight to its final place,
    // with no part file; returns where it went, or nullopt where this
    // receiver keeps every file in a part first.
    virtual std::optional<Landed> store(const std::string& name, ByteView bytes) {
        (void)name;
        (void)bytes;
        return std::nullopt;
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
