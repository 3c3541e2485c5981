// The tracking client: a handle any thread gives usage events to without waiting, and one worker per
// tracker that batches them to the tracking endpoint on a timer, at the batch size, on request and once more
// when the last handle is gone.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "utils/http_client.hpp"

namespace orv::ovx_track {

inline constexpr std::string_view kLogTarget = "ovx_track::tracker";
inline constexpr std::size_t kMaxBatch = 50;

// The default web origin followed by "/api/tracking/events".
std::string default_endpoint();

struct TrackerConfig {
    http::Headers headers;
    std::string endpoint = default_endpoint();
    std::uint64_t batch_size = 20;
    std::uint64_t flush_interval_ms = 10000;
    std::uint64_t max_queue_size = 500;
    // Each POST's limit, so a hung endpoint cannot hold the tracker's flushes for ever.
    std::chrono::milliseconds request_timeout{30000};
};

struct TrackingEvent {
    std::string product;
    std::string event_name;
    std::optional<std::string> event_time;
    std::optional<std::string> platform;
    std::optional<json::Value> properties;

    // Members in the order product, event_name, event_time, platform, properties; absent ones left out.
    json::Ordered to_json() const;
};

// `{"events":[...]}` of the events in order.
std::string batch_body(const std::vector<TrackingEvent>& events);
// RFC 3339 in UTC with "+00:00", a fraction only when not zero, in the fewest of 3, 6 or 9 digits.
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// The tracking service's answer to a batch: the accepted and dropped counts ({"accepted":n,"dropped":n} or
// [n, n], each at most 2^32 - 1), or none with the reason in `error`.
std::optional<std::pair<std::uint64_t, std::uint64_t>> read_batch_reply(std::string_view body, std::string& error);

struct Inbox;
struct Sender;

class Tracker {
public:
    // Starts the worker on the runtime and returns at once.
    static Tracker create(TrackerConfig config);

    // Queues one event; never waits and never fails (dropped once the worker has ended).
    void track(std::string product, std::string event_name, std::optional<json::Value> properties) const;
    // Asks the worker for one flush; not told when it ends.
    void request_flush() const;
    // Asks for one flush and waits until the worker has sent it (callers bound the wait).
    rt::Task<void> flush_and_wait() const;
    // Gives up this handle (the worker flushes and ends once no copy is left), then pauses 100 ms.
    static rt::Task<void> shutdown(Tracker tracker);

private:
    std::shared_ptr<Sender> sender_;
    std::shared_ptr<Inbox> inbox_;
};

}  // namespace orv::ovx_track
