#pragma once
#include <mutex>

#include "wire/ByteStream.h"

// One per transfer job, shared between the transfer thread and the UI.
// Cancelling closes the stream the job is blocked on, which is what makes a
// running transfer stop at once.
class CancelFlag {
public:
    bool cancelled() const;
    // Makes `stream` the job's current stream; if the flag is already set the
    // stream is closed and "Отменено" thrown instead.
    void use(StreamPtr stream);
    // Sets the flag for good and closes the current stream, if any, outside
    // the lock so a slow close never blocks other users of the flag.
    void cancel();
    // Sets the flag for good but leaves the stream open, so that the job,
    // at its next check, can tell the other side it stopped before it closes.
    // A job blocked on its stream does not see it: follow with cancel().
    void stop();
    // The job is done with `stream`: the flag forgets it, so a flag that
    // outlives its connection never keeps the connection's descriptor open.
    void release(const ByteStream* stream);

private:
    mutable std::mutex lock_;
    bool value_ = false;
    StreamPtr current_;
};

// Registers a stream with a flag for one exchange and releases it when the
// exchange ends, on every path.
class FlagUse {
public:
    FlagUse(CancelFlag& flag, StreamPtr stream) : flag_(flag), stream_(stream.get()) { flag.use(std::move(stream)); }
    ~FlagUse() { flag_.release(stream_); }
    FlagUse(const FlagUse&) = delete;
    FlagUse& operator=(const FlagUse&) = delete;

private:
    CancelFlag& flag_;
    const ByteStream* stream_;
};
