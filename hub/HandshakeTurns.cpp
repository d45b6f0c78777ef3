/*
 * Picks the next handshake in one pass over the waiting connections, comparing pairs of network
 * count and waiting start.
 */
#include "hub/HandshakeTurns.h"

#include <tuple>

namespace Hub::HandshakeTurns {

const std::string& next(const std::vector<Waiting>& waiting, const std::map<std::string, size_t>& busy) {
    auto rank = [&](const Waiting& candidate) {
        auto found = busy.find(*candidate.network);
        return std::make_tuple(found == busy.end() ? 0 : found->second, candidate.since);
    };
    const Waiting* chosen = &waiting.front();
    for (const Waiting& candidate : waiting) {
        // The count decides first: (1, 90) beats (2, 50). On a full tie the earlier entry stays.
        if (rank(candidate) < rank(*chosen)) chosen = &candidate;
    }
    return *chosen->key;
}

}  // namespace Hub::HandshakeTurns
