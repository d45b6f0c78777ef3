#include "transfer/PartHold.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>

#include "wire/ZintError.h"

namespace Transfer {
namespace {

// Every part file held in this process.
struct Registry {
    std::mutex mutex;
    std::condition_variable released;
    std::unordered_set<std::string> held;
};

Registry& registry() {
    static Registry instance;
    return instance;
}

}  // namespace

PartHold::PartHold(std::vector<std::string> paths, const std::vector<std::string>& names,
                   std::chrono::milliseconds wait) {
    const std::vector<std::string> keys = std::move(paths);
    Registry& all = registry();
    std::unique_lock lock(all.mutex);
    auto taken = [&] {
        return std::find_if(keys.begin(), keys.end(), [&](const std::string& key) { return all.held.contains(key); });
    };
    if (!all.released.wait_for(lock, wait, [&] { return taken() == keys.end(); })) {
        auto index = static_cast<std::size_t>(taken() - keys.begin());
        throw ZintError("Файл «" + (index < names.size() ? names[index] : std::string()) +
                        "» уже принимается по другому соединению");
    }
    paths_.insert(keys.begin(), keys.end());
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
