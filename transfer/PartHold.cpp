#include "transfer/PartHold.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <string_view>
#include <unordered_set>

#include "wire/ZintError.h"

namespace Transfer {
namespace {

// Every part file held in this process, as views of the paths its holds
// keep: a batch of thousands of files copies none of them again.
struct Registry {
    std::mutex mutex;
    std::condition_variable released;
    std::unordered_set<std::string_view> held;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

PartHold::PartHold(std::vector<std::string> paths, const std::function<std::string(std::size_t)>& nameOf,
                   std::chrono::milliseconds wait)
    : paths_(std::move(paths)) {
    Registry& all = registry();
    std::unique_lock lock(all.mutex);
    auto taken = [&] {
        return std::find_if(paths_.begin(), paths_.end(),
                            [&](const std::string& path) { return all.held.contains(path); });
    };
    if (!all.released.wait_for(lock, wait, [&] { return taken() == paths_.end(); })) {
        auto index = static_cast<std::size_t>(taken() - paths_.begin());
        paths_.clear();
        throw ZintError("Файл «" + nameOf(index) + "» уже принимается по другому соединению");
    }
    all.held.reserve(all.held.size() + paths_.size());
    all.held.insert(paths_.begin(), paths_.end());
}

PartHold::~PartHold() {
    Registry& all = registry();
    {
        std::lock_guard lock(all.mutex);
        for (const std::string& path : paths_) all.held.erase(path);
    }
    all.released.notify_all();
}

}  // namespace Transfer
