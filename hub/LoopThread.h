#pragma once
// A GLib main context of its own, run on a thread of its own: the sources,
// callbacks and asynchronous operations started there all come back there.
// The server runs several, so that TLS records and HTTP are not all worked
// through on one thread.
#include <glib.h>

#include <functional>
#include <thread>

namespace Hub {

class LoopThread {
public:
    // Made idle: `within` may set it up before `start`.
    LoopThread();
    // Stops it first when it runs.
    ~LoopThread();
    LoopThread(const LoopThread&) = delete;
    LoopThread& operator=(const LoopThread&) = delete;

    void start();
    // Lets the loop return and joins its thread; what is queued stays queued.
    void stop();
    // Runs `task` on the loop's thread soon; from any thread.
    void post(std::function<void()> task);
    // Runs `task` on the calling thread with the context as its default, for
    // setting up before `start` and tearing down after `stop`.
    void within(const std::function<void()>& task);
    // Runs what is queued on the calling thread, after `stop`.
    void drain();

    GMainContext* context() const { return context_; }

private:
    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
};

}  // namespace Hub
