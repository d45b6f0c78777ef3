#pragma once
// Sends under way, kept in the support folder while they run: a send that
// the program did not live to finish (a crash, a kill, a power cut, a quit
// in the middle) shows in history after the next start as interrupted, and
// can be sent again from there. One file per running send, locked by the run
// that owns it: a second instance on the same folder never takes another
// one's running sends for interrupted ones. Main thread only.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "platform/FileDescriptor.h"
#include "wire/Json.h"

class SendJournal {
public:
    // The most a record may weigh when read back: an entry keeps at most
    // Job::sourcesKept paths and a text of at most 1 MiB.
    static constexpr std::uintmax_t maxRecord = std::uintmax_t{4} << 20;
    // Records read back at one start: history shows no more than that.
    static constexpr std::size_t maxTaken = 60;

    explicit SendJournal(std::filesystem::path folder) : folder_(std::move(folder)) {}

    // Keeps `entry`, the send's history entry as it would stand if the
    // program ended now. Where it cannot be written, the send just runs
    // without it.
    void begin(const std::string& jobId, const Json& entry);
    // The send ended and has its own history entry.
    void end(const std::string& jobId);
    // The entries of sends that earlier runs left unfinished, newest first;
    // their records go.
    std::vector<Json> takeInterrupted();

private:
    std::filesystem::path fileOf(const std::string& jobId) const { return folder_ / (jobId + ".json"); }

    std::filesystem::path folder_;
    std::map<std::string, FileDescriptor> held_;  // the locked record of each running send
};
