#pragma once
// The receiving side's records (BatchRecords) kept in the support folder as
// well, so that a receiver killed in the middle of a batch and started again
// answers the resumed batch with the files it already placed, and a batch the
// user cancelled stays refused, instead of asking again and taking files twice.
//
// A log of one JSON line per change, each appended with one write (a killed
// process leaves whole lines; a line cut short by a power cut is skipped),
// rewritten whole and atomically at start when it does not already read so,
// and whenever it has grown past twice what it holds, so it stays within the
// records' own bounds.
// Not thread-safe: called under the same lock as the records.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <unordered_map>

#include "engine/BatchRecords.h"
#include "platform/FileDescriptor.h"

class BatchJournal : public BatchRecords::Keeper {
public:
    // Lines the file may hold before a rewrite is worth its cost, however
    // little of them still counts.
    static constexpr std::size_t rewriteAfter = 4096;
    // A batch last marked longer ago is not brought back: its part files are
    // gone by then too (transfer/PartsSweep.h).
    static constexpr std::chrono::hours keptFor{72};

    explicit BatchJournal(std::filesystem::path file) : file_(std::move(file)) {}
    BatchJournal(const BatchJournal&) = delete;
    BatchJournal& operator=(const BatchJournal&) = delete;

    // Brings the records back into `records` (whose bounds apply as they
    // were kept), rewrites the file from what they hold, and from then on
    // keeps every change of theirs.
    void load(BatchRecords& records, std::chrono::system_clock::time_point now = std::chrono::system_clock::now());

    void marked(const std::string& key, BatchRecords::State state) override;
    void remembered(const std::string& key, std::size_t index, const Placed& placed) override;
    void dropped(const std::string& key) override;

private:
    void replay(BatchRecords& records, const std::string& line);
    void append(const std::string& line);
    void rewrite();
    // Every record as the file holds it after a rewrite; `entries` counts them.
    std::string wholeText(std::size_t& entries);
    void replace(const std::string& text, std::size_t entries);
    // Opens the file for appending, made empty where missing.
    bool openLog();

    std::filesystem::path file_;
    BatchRecords* records_ = nullptr;
    FileDescriptor log_;                                // open for appending once loaded
    std::unordered_map<std::string, std::int64_t> at_;  // when each batch was last marked, seconds since 1970
    std::size_t written_ = 0;                           // entries the last rewrite wrote
    std::size_t appended_ = 0;                          // lines appended since
};
