#pragma once
// What GET /metrics shows, in Prometheus's text format: requests by route and
// status, their durations as a histogram by route, and the figures the server
// reads at the moment of the scrape: gauges (connections, queues, the store's
// pool) and counters kept elsewhere (the store's reconnects and conflicts).
#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace Hub {

class Metrics {
public:
    // The route a path belongs to, with its variable parts named, so that no
    // client can make a series of its own.
    static std::string route(const std::string& method, const std::string& path);

    void record(const std::string& route, int status, double seconds);
    // A figure read at the scrape: name, help text and value, in the order shown.
    struct Reading {
        enum class Kind { gauge, counter };
        std::string name;
        std::string help;
        double value;
        Kind kind = Kind::gauge;
    };
    std::string render(const std::vector<Reading>& readings) const;

private:
    static constexpr std::array<double, 12> bounds = {0.001, 0.0025, 0.005, 0.01, 0.025, 0.05,
                                                      0.1,   0.25,   0.5,   1.0,  2.5,   5.0};
    struct Histogram {
        std::array<uint64_t, bounds.size()> buckets{};
        uint64_t count = 0;
        double sum = 0;
    };

    mutable std::mutex mutex_;
    std::map<std::pair<std::string, int>, uint64_t> requests_;
    std::map<std::string, Histogram> durations_;
};

}  // namespace Hub
