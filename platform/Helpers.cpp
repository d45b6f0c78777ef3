/*
 * Keeps up to four threads, each counted until join(), even once its work has returned.
 */
#include "platform/Helpers.h"

#include <system_error>

bool Helpers::start(std::function<void()> work) {
    if (threads_.size() >= most) return false;
    try {
        threads_.emplace_back(std::move(work));
        return true;
    } catch (const std::system_error&) {
        // The refused thread was not added, so count() stays right.
        return false;
    }
}

std::size_t Helpers::fill(const std::function<void()>& work) {
    while (start(work)) {
    }
    return count();
}

void Helpers::join() {
    for (std::thread& thread : threads_) thread.join();
    // Only joined threads may be destroyed; a joinable one would end the process.
    threads_.clear();
}
