#include "platform/Threads.h"

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

namespace Threads {

bool startDetached(std::function<void()> work) {
    try {
        std::thread(std::move(work)).detach();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

void inStretches(std::size_t count,
                 const std::function<void(std::size_t stretch, std::size_t begin, std::size_t end)>& work) {
    const std::size_t cut = count >= sharedFrom ? stretches : 1;
    const std::size_t length = (count + cut - 1) / cut;
    std::vector<std::thread> helpers;
    for (std::size_t stretch = 0, begin = 0; begin < count; ++stretch, begin += length) {
        const std::size_t end = std::min(count, begin + length);
        if (end < count) {
            try {
                helpers.emplace_back(work, stretch, begin, end);
                continue;
            } catch (const std::system_error&) {
            }
        }
        work(stretch, begin, end);
    }
    for (std::thread& helper : helpers) helper.join();
}

}  // namespace Threads
