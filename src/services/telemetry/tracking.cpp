#include "services/telemetry/tracking.hpp"
#include "env/env.hpp"

#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "env/api_origin.hpp"
#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "utils/firewall_pass.hpp"
#include "utils/service_hosts.hpp"
#include "utils/web_service_request.hpp"

namespace orv {
namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::tracking";
constexpr auto kDirectLimit = std::chrono::seconds(5);

// The default endpoint's path behind the account's API origin, when one is known.
std::string endpoint_for(const std::string& default_endpoint, const std::optional<std::string>& api_origin) {
    return api_origin ? api_origin::endpoint_url(default_endpoint, *api_origin) : default_endpoint;
}

void app_headers(http::Headers& h) {
    h.emplace_back("OV-AppId", std::string(qj_http_client::kAppId));
    h.emplace_back("OV-Version", ORV_VERSION);
    h.emplace_back("OV-Channel", std::string(qj_http_client::kChannel));
}

std::optional<json::Value> properties_of(json::Value properties) {
    if (properties.is_null()) return std::nullopt;
    return properties;
}

}  // namespace

namespace tracking {

std::optional<DirectTarget> direct_target(const std::optional<std::string>& session_id,
                                          const std::optional<std::string>& api_origin) {
    if (!session_id || !api_origin || !auth_service::is_service_url(*api_origin)) return std::nullopt;
    return DirectTarget{*api_origin, *session_id};
}

ovx_track::Tracker build_tracker(std::string endpoint, const std::optional<std::string>& session_id) {
    ovx_track::TrackerConfig config;
    // Service URLs get the events on the direct road; the cookie goes elsewhere only where a session may go.
    const auto origin = http::origin_of(endpoint);
    const bool service = !origin.empty() && auth_service::is_service_url(origin);
    if (session_id && !service && native_waf::may_receive_session(endpoint) && http::is_valid_header_value(*session_id))
        config.headers.emplace_back("Cookie", "session_id=" + *session_id);
    config.headers.emplace_back("User-Agent", qj_http_client::user_agent());
    app_headers(config.headers);
    config.endpoint = std::move(endpoint);
    return ovx_track::Tracker::create(std::move(config));
}

rt::Task<void> send_batch(std::string api_origin, std::string session_id, std::string event,
                          std::optional<json::Value> properties) {
    auto client = auth_service::build_http_client(kDirectLimit);
    if (!client) co_return;
    json::Value item = {{"event_name", event},
                        {"platform", "desktop"},
                        {"product", kProduct},
                        {"properties", properties ? *properties : json::Value(nullptr)}};
    json::Value body = {{"events", json::Value::array({item})}};
    http::Request req{.method = "POST", .url = api_origin + "/api/tracking/events", .body = json::compact(body)};
    if (http::is_valid_header_value(session_id)) req.headers.emplace_back("Cookie", "session_id=" + session_id);
    app_headers(req.headers);
    req.headers.emplace_back("Content-Type", "application/json");
    (void)co_await native_waf::native_waf_pass(std::move(*client), std::move(req));
}

rt::Task<void> track_port_forward_created(TrackingState& state, std::string kind) {
    json::Value properties = {{"kind", std::move(kind)}};
    co_await state.track("port_forward_created", std::move(properties));
}

rt::Task<void> track_sync_triggered(TrackingState& state, std::string direction) {
    json::Value properties = {{"direction", std::move(direction)}};
    co_await state.track("sync_triggered", std::move(properties));
}

rt::Task<void> track_host_saved(TrackingState& state, bool is_edit) {
    json::Value properties = {{"is_edit", is_edit}};
    co_await state.track("host_saved", std::move(properties));
}

rt::Task<void> track_vault_unlocked(TrackingState& state) {
    json::Value none;
    co_await state.track("vault_unlocked", std::move(none));
}

rt::Task<void> track_in(std::shared_ptr<OnceCell<TrackingState>> cell, std::string event, json::Value properties) {
    auto state = cell ? cell->get() : nullptr;
    if (state) co_await state->track(std::move(event), std::move(properties));
}

rt::Task<void> init_tracker(OnceCell<TrackingState>& cell, std::optional<std::string> session_id,
                            std::optional<std::string> api_origin) {
    auto state = std::make_shared<TrackingState>(session_id, api_origin);
    co_await state->track("app_launched", launch_properties());
    if (!cell.set(state)) log::at(log::Level::Warn, "orvantix_terminal", "[Tracking] tracker already initialized");
}

json::Value launch_properties() { return {{"version", ORV_VERSION}, {"os", "linux"}, {"arch", env::kArch}}; }

}  // namespace tracking

TrackingState::TrackingState(const std::optional<std::string>& session_id, const std::optional<std::string>& api_origin)
    : default_endpoint_(ovx_track::default_endpoint()) {
    tracker_ = tracking::build_tracker(endpoint_for(default_endpoint_, api_origin), session_id);
    log::at(log::Level::Info, kTarget, "[Tracking] initialized endpoint:{} authed:{}", default_endpoint_,
            session_id ? "true" : "false");
    direct_ = tracking::direct_target(session_id, api_origin);
}

rt::Task<void> TrackingState::track(std::string event, json::Value properties) {
    std::optional<tracking::DirectTarget> target;
    {
        std::lock_guard l(direct_m_);
        target = direct_;
    }
    if (target) {
        if (auth_service::is_trusted_api_origin(target->api_origin, ServiceEnvironment::primary) ||
            auth_service::is_trusted_api_origin(target->api_origin, ServiceEnvironment::secondary))
            rt::spawn(tracking::send_batch(target->api_origin, target->session_id, std::move(event),
                                           properties_of(std::move(properties))));
        co_return;
    }
    std::lock_guard l(tracker_m_);
    if (tracker_)
        tracker_->track(std::string(tracking::kProduct), std::move(event), properties_of(std::move(properties)));
    co_return;
}

rt::Task<void> TrackingState::refresh_tracker_identity(std::optional<std::string> session_id,
                                                       std::optional<std::string> api_origin) {
    {
        auto target = tracking::direct_target(session_id, api_origin);
        std::lock_guard l(direct_m_);
        direct_ = std::move(target);
    }
    auto fresh = tracking::build_tracker(endpoint_for(default_endpoint_, api_origin), session_id);
    std::optional<ovx_track::Tracker> old;
    {
        std::lock_guard l(tracker_m_);
        old = std::exchange(tracker_, std::move(fresh));
    }
    if (old) co_await ovx_track::Tracker::shutdown(std::move(*old));
    log::at(log::Level::Info, kTarget, "[Tracking] session updated authed:{}", session_id ? "true" : "false");
}

rt::Task<void> TrackingState::flush_before_exit() {
    std::optional<ovx_track::Tracker> copy;
    {
        std::lock_guard l(tracker_m_);
        copy = tracker_;
    }
    if (!copy) co_return;
    // Waits for the flush to be sent (the exit path bounds the wait): an exit that only asked for it ended
    // the process before the request went out.
    co_await copy->flush_and_wait();
}

}  // namespace orv
