#pragma once
// What the receiving side remembers of the batches it accepted in this run:
// that a batch was accepted (so a resumed connection is not asked again) and
// which of its files were already placed (so they are not received twice).
// A batch is forgotten when it ends; at most `maxBatches` are kept, the
// oldest going first, so no peer can make this grow without end.
// Not thread-safe: the Engine's lock guards it.
#include <cstddef>
#include <deque>
#include <map>
#include <optional>
#include <string>

#include "transfer/Model.h"

class BatchRecords {
public:
    // Batches remembered at once: far more than can run or wait side by side.
    static constexpr std::size_t maxBatches = 64;

    // `key` is an Offer::key.
    bool accepted(const std::string& key) const { return batches_.contains(key); }
    void accept(const std::string& key);
    std::optional<Saved> saved(const std::string& key, std::size_t index) const;
    void remember(const std::string& key, std::size_t index, Saved saved);
    void forget(const std::string& key);

private:
    std::map<std::string, std::map<std::size_t, Saved>> batches_;
    std::deque<std::string> order_;  // oldest first
};
