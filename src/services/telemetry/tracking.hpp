// The usage-event service: the one tracking state of the process. While a signed-in session on a service
// origin is known each event is sent at once, alone; otherwise it goes to the tracker's batches. Recording
// never fails and never waits on the network.
#pragma once

#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/once_cell.hpp"
#include "core/runtime.hpp"
#include "services/telemetry/tracker_client.hpp"

namespace orv {

namespace tracking {

inline constexpr std::string_view kProduct = "orv_terminal";

struct DirectTarget {
    std::string api_origin;
    std::string session_id;
};

// A target when both are given and the origin is a service URL.
std::optional<DirectTarget> direct_target(const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& api_origin);
// The tracker of one identity: the common headers, and the session cookie only where the session may go.
ovx_track::Tracker build_tracker(std::string endpoint, const std::optional<std::string>& session_id);
// Sends one event alone to the API origin with the session cookie; the answer is ignored.
rt::Task<void> send_batch(std::string api_origin, std::string session_id, std::string event,
                          std::optional<json::Value> properties);

}  // namespace tracking

class TrackingState {
public:
    // Must run on the runtime: it starts a tracker.
    TrackingState(const std::optional<std::string>& session_id, const std::optional<std::string>& api_origin);

    // Records one event; a null `properties` means none. Never fails.
    rt::Task<void> track(std::string event, json::Value properties);
    // Rebuilds the direct target and the tracker for the identity as it now stands.
    rt::Task<void> refresh_tracker_identity(std::optional<std::string> session_id,
                                            std::optional<std::string> api_origin);
    // Asks the current tracker to flush and waits until its worker has sent it; callers bound the wait.
    rt::Task<void> flush_before_exit();

    const std::string& default_endpoint() const { return default_endpoint_; }

private:
    std::string default_endpoint_;
    std::mutex tracker_m_;
    std::optional<ovx_track::Tracker> tracker_;
    std::mutex direct_m_;
    std::optional<tracking::DirectTarget> direct_;
};

namespace tracking {

rt::Task<void> track_port_forward_created(TrackingState& state, std::string kind);
rt::Task<void> track_sync_triggered(TrackingState& state, std::string direction);
rt::Task<void> track_host_saved(TrackingState& state, bool is_edit);
rt::Task<void> track_vault_unlocked(TrackingState& state);

// The properties of "app_launched".
json::Value launch_properties();

// Records through the process's state once it exists; nothing before (null `properties`: none).
rt::Task<void> track_in(std::shared_ptr<OnceCell<TrackingState>> cell, std::string event, json::Value properties);

// Builds the process's state, records "app_launched" and stores it in `cell`; a second call warns and
// drops its state.
rt::Task<void> init_tracker(OnceCell<TrackingState>& cell, std::optional<std::string> session_id,
                            std::optional<std::string> api_origin);

}  // namespace tracking

}  // namespace orv
