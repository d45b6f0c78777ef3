/*
 * Runs a GLib main loop on a thread of its own. `post` attaches tasks to the context as one-shot
 * sources, which that thread dispatches until `stop` has it quit and joins it; `within` and
 * `drain` use the same context from the caller's thread.
 */
#include "hub/LoopThread.h"

namespace Hub {

LoopThread::LoopThread() : context_(g_main_context_new()), loop_(g_main_loop_new(context_, FALSE)) {}

LoopThread::~LoopThread() {
    stop();
    g_main_loop_unref(loop_);
    g_main_context_unref(context_);
}

void LoopThread::start() {
    thread_ = std::thread([this] {
        g_main_context_push_thread_default(context_);
        g_main_loop_run(loop_);
        g_main_context_pop_thread_default(context_);
    });
}

void LoopThread::stop() {
    // A stop without a start, or a second one, does nothing, so the destructor can call it
    // regardless.
    if (!thread_.joinable()) return;
    // Quit from inside: a quit that came before the loop ran would be lost.
    post([this] { g_main_loop_quit(loop_); });
    thread_.join();
}

void LoopThread::post(std::function<void()> task) {
    GSource* source = g_idle_source_new();
    // Idle sources start at a lower priority, where steady traffic on other sources could hold
    // tasks back.
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            return G_SOURCE_REMOVE;
        },
        new std::function<void()>(std::move(task)),
        [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
    // The context takes its own reference, so ours can go; the task is freed with the source, run
    // or not.
    g_source_attach(source, context_);
    g_source_unref(source);
}

void LoopThread::within(const std::function<void()>& task) {
    g_main_context_push_thread_default(context_);
    try {
        task();
    } catch (...) {
        g_main_context_pop_thread_default(context_);
        throw;
    }
    g_main_context_pop_thread_default(context_);
}

void LoopThread::drain() {
    within([this] {
        // Never blocks: it ends once nothing is ready, after running what the tasks themselves
        // posted too.
        while (g_main_context_iteration(context_, FALSE)) {
        }
    });
}

}  // namespace Hub
