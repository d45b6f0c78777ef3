/*
 * Counts answered requests in memory and writes them out as Prometheus text. `route` reduces a
 * request to one of a fixed set of labels, `record` adds its status and duration under that label,
 * and `render` prints the totals followed by the caller's readings. `record` and `render` share
 * one mutex, so a scrape sees no half-recorded request.
 */
#include "hub/Metrics.h"

#include <cstdio>

namespace Hub {
namespace {

std::string number(double value) {
    char text[32];
    // Six significant digits: 0.0025 stays as it is, 1234567 becomes 1.23457e+06.
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

}  // namespace

std::string Metrics::route(const std::string& method, const std::string& path) {
    static const char* const fixed[] = {"/v1/auth/register", "/v1/auth/login", "/v1/logout", "/healthz", "/metrics"};
    std::string shown = "other";
    for (const char* known : fixed) {
        if (path == known) shown = known;
    }
    static const std::string sync = "/v1/sync/";
    if (path.compare(0, sync.size(), sync) == 0) {
        // A slash after the prefix decides: /v1/sync/notes has none, /v1/sync/notes/7 has one.
        shown =
            path.find('/', sync.size()) == std::string::npos ? "/v1/sync/{collection}" : "/v1/sync/{collection}/{id}";
    }
    static const char* const methods[] = {"GET", "PUT", "POST", "DELETE"};
    for (const char* known : methods) {
        if (method == known) return method + " " + shown;
    }
    // Unknown methods share one name as well, which caps the labels at 5 methods times 8 paths,
    // 40.
    return "other " + shown;
}

void Metrics::record(const std::string& route, int status, double seconds) {
    std::lock_guard lock(mutex_);
    ++requests_[{route, status}];
    Histogram& histogram = durations_[route];
    // Buckets are cumulative, as the format requires: 0.03 s raises the seven from 0.05 up. A
    // request slower than 5 s raises none and shows only in count and sum.
    for (size_t i = 0; i < bounds.size(); ++i) {
        if (seconds <= bounds[i]) ++histogram.buckets[i];
    }
    ++histogram.count;
    histogram.sum += seconds;
}

std::string Metrics::render(const std::vector<Reading>& readings) const {
    std::lock_guard lock(mutex_);
    std::string text =
        "# HELP quorvel_hub_requests_total Requests answered, by route and status.\n"
        "# TYPE quorvel_hub_requests_total counter\n";
    for (const auto& [key, count] : requests_) {
        text += "quorvel_hub_requests_total{route=\"" + key.first + "\",status=\"" + std::to_string(key.second) +
                "\"} " + std::to_string(count) + "\n";
    }
    text +=
        "# HELP quorvel_hub_request_duration_seconds From a request's first byte to its answer.\n"
        "# TYPE quorvel_hub_request_duration_seconds histogram\n";
    for (const auto& [route, histogram] : durations_) {
        std::string name = "quorvel_hub_request_duration_seconds";
        // The route goes in unescaped, so `record` must be given what `route` returned, not a raw
        // path.
        std::string label = "route=\"" + route + "\"";
        for (size_t i = 0; i < bounds.size(); ++i) {
            text += name + "_bucket{" + label + ",le=\"" + number(bounds[i]) + "\"} " +
                    std::to_string(histogram.buckets[i]) + "\n";
        }
        // The +Inf bucket needs no slot of its own: it holds every request, which is the count.
        text += name + "_bucket{" + label + ",le=\"+Inf\"} " + std::to_string(histogram.count) + "\n";
        text += name + "_sum{" + label + "} " + number(histogram.sum) + "\n";
        text += name + "_count{" + label + "} " + std::to_string(histogram.count) + "\n";
    }
    for (const Reading& reading : readings) {
        bool counter = reading.kind == Reading::Kind::counter;
        // A count in full: six digits would lose its last steps.
        std::string value = counter ? std::to_string(static_cast<uint64_t>(reading.value)) : number(reading.value);
        text += "# HELP " + reading.name + " " + reading.help + "\n# TYPE " + reading.name +
                (counter ? " counter\n" : " gauge\n") + reading.name + " " + value + "\n";
    }
    return text;
}

}  // namespace Hub
