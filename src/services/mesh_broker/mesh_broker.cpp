#include "services/mesh_broker/mesh_broker.hpp"

#include <fmt/format.h>

#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "utils/firewall_pass.hpp"
#include "utils/web_service_request.hpp"

namespace orv {

using mesh_broker::kLogTarget;
using Kind = MeshBrokerError::Kind;

std::string MeshBrokerError::display() const {
    switch (kind) {
        case Kind::NotAuthenticated:
            return "not authenticated";
        case Kind::FeatureDisabled:
            return "mesh feature disabled for this account";
        case Kind::QuotaExceeded:
            return fmt::format("device quota exceeded (limit {})", number);
        case Kind::RateLimited:
            return fmt::format("rate limited \u2014 retry in {}s", number);
        case Kind::HeadscaleUnavailable:
            return "headscale unavailable";
        case Kind::NotFound:
            return "not found";
        case Kind::Server:
            return "server error: " + text;
        case Kind::AuthorityRejected:
            return "authority rejected: " + text;
        case Kind::DeviceRevoked:
            return "mesh device revoked";
        case Kind::Io:
            return "local I/O error: " + text;
        case Kind::Network:
            return "network error: " + text;
        case Kind::Serialization:
            return "serialization error: " + text;
    }
    return text;
}

Result<std::shared_ptr<MeshBroker>> MeshBroker::create(std::string base_url, std::shared_ptr<AuthService> auth,
                                                       const Paths& paths) {
    auto client = auth_service::build_http_client(kRequestLimit);
    if (!client) return fail("Failed to create HTTP client for MeshBroker");
    auto id = paths::device_id(paths);
    log::at(log::Level::Info, kLogTarget, "[MeshBroker] init client_id:{}", id);
    return std::make_shared<MeshBroker>(std::move(base_url), std::move(id), std::move(*client), std::move(auth));
}

MeshBroker::MeshBroker(std::string base_url, std::string client_id, std::shared_ptr<const HttpClient> client,
                       std::shared_ptr<AuthService> auth)
    : base_url_(std::move(base_url)),
      client_id_(std::move(client_id)),
      client_(std::move(client)),
      auth_(std::move(auth)) {}

std::optional<std::string> MeshBroker::session_api_origin() const {
    auto ctx = auth_ ? auth_->api_context() : std::nullopt;
    if (!ctx) return std::nullopt;
    return ctx->api_origin;
}

std::string MeshBroker::cancellation_origin() const { return session_api_origin().value_or(base_url_); }

MeshBrokerError MeshBroker::from_fault(const broker_wire::EnvelopeFault& f) {
    return f.serialization ? MeshBrokerError::serialization(f.text) : MeshBrokerError::server(f.text);
}

rt::Task<BrokerResult<std::string>> MeshBroker::exchange(std::string method, std::string url,
                                                         std::optional<std::string> body) const {
    broker_wire::BrokerRequest req{std::move(method), std::move(url), std::move(body), client_id_};
    auto sent = co_await broker_wire::send_for_account(client_, *auth_, std::move(req));
    if (sent.signed_out) co_return std::unexpected(MeshBrokerError::of(Kind::NotAuthenticated));
    if (!sent.reply) co_return std::unexpected(MeshBrokerError::network(std::move(sent.transport_error)));
    auto& reply = sent.reply;
    if (reply->status < 200 || reply->status > 299)
        co_return std::unexpected(mesh_broker::parse_error_body(reply->status, reply->body));
    co_return std::move(reply->body);
}

rt::Task<BrokerResult<json::Value>> MeshBroker::build_request(std::string url, json::Value body) const {
    auto text = co_await exchange("POST", std::move(url), broker_wire::body_text(body));
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return mesh_broker::unwrap_data(*text);
}

rt::Task<BrokerResult<json::Value>> MeshBroker::get(std::string url) const {
    auto text = co_await exchange("GET", std::move(url), std::nullopt);
    if (!text) co_return std::unexpected(std::move(text.error()));
    co_return mesh_broker::unwrap_data(*text);
}

rt::Task<BrokerResult<mesh_broker::StatusResponse>> MeshBroker::status() const {
    return get_record<mesh_broker::StatusResponse>(base_url_ + "/api/terminal/mesh/status");
}

rt::Task<BrokerResult<std::vector<mesh_broker::MeshDevice>>> MeshBroker::list_devices() const {
    auto list = co_await get_record<mesh_broker::ListDevicesResponse>(base_url_ + "/api/terminal/mesh/devices");
    if (!list) co_return std::unexpected(std::move(list.error()));
    log::at(log::Level::Info, kLogTarget, "[MeshBroker] list_devices count:{}", list->devices.size());
    co_return std::move(list->devices);
}

rt::Task<BrokerResult<void>> MeshBroker::revoke_device(std::string node_id) const {
    log::at(log::Level::Info, kLogTarget, "[MeshBroker] revoke_device node_id:{}", node_id);
    auto url = base_url_ + "/api/terminal/mesh/devices/" + mesh_broker::path_segment(node_id) + "/revoke";
    auto done = co_await build_request(std::move(url), json::Value::object());
    if (!done) co_return std::unexpected(std::move(done.error()));
    co_return BrokerResult<void>{};
}

rt::Task<BrokerResult<mesh_broker::EnrollmentConfiguration>> MeshBroker::enrollment_configuration() const {
    return get_record<mesh_broker::EnrollmentConfiguration>(base_url_ + "/api/terminal/mesh/enrollment/configuration");
}

namespace mesh_broker {

MeshBrokerError parse_error_body(std::uint16_t status, std::string_view body) {
    const auto e = broker_wire::read_error_body(body);
    if (status == 401) return MeshBrokerError::of(Kind::NotAuthenticated);
    if (status == 403) {
        if (e.detail == "device_revoked") return MeshBrokerError::of(Kind::DeviceRevoked);
        if (e.code == "feature_disabled") return MeshBrokerError::of(Kind::FeatureDisabled);
        return MeshBrokerError::rejected("HTTP 403");
    }
    if (status == 404) return MeshBrokerError::of(Kind::NotFound);
    if (status == 409) {
        if (e.code != "node_quota_exceeded") return MeshBrokerError::rejected("HTTP 409");
        auto err = MeshBrokerError::of(Kind::QuotaExceeded);
        err.number = e.low32("limit").value_or(25);
        return err;
    }
    if (status == 429) {
        auto err = MeshBrokerError::of(Kind::RateLimited);
        err.number = e.low32("retry_after").value_or(60);
        return err;
    }
    if (status >= 400 && status <= 499) return MeshBrokerError::rejected(fmt::format("HTTP {}", status));
    if (status >= 500 && status <= 599) return MeshBrokerError::of(Kind::HeadscaleUnavailable);
    return MeshBrokerError::server(fmt::format("HTTP {}: {}", status, qj_http_client::body_shape(body)));
}

BrokerResult<json::Value> unwrap_data(std::string_view body) {
    auto data = broker_wire::read_envelope_value(body);
    if (!data) {
        const auto& f = data.error();
        return std::unexpected(f.serialization ? MeshBrokerError::serialization(f.text)
                                               : MeshBrokerError::server(f.text));
    }
    return std::move(*data);
}

std::string path_segment(std::string_view id) { return qj_http_client::percent_encode(id); }

bool is_definitive(const MeshBrokerError& e) {
    switch (e.kind) {
        case Kind::NotAuthenticated:
        case Kind::FeatureDisabled:
        case Kind::QuotaExceeded:
        case Kind::NotFound:
        case Kind::AuthorityRejected:
        case Kind::DeviceRevoked:
            return true;
        case Kind::Io:
            return e.invalid_input;
        default:
            return false;
    }
}

rt::Task<KeyFetch> fetch_pubkeys(const MeshBroker& broker, bool platform_opt_out) {
    auto data = co_await broker.get(broker.base_url() + "/api/terminal/mesh/pubkeys");
    if (!data) {
        log::at(log::Level::Warn, "orvantix_terminal::services::mesh_service",
                "[Mesh] Authority key refresh failed error:{}", data.error().display());
        co_return KeyFetch{std::nullopt, is_definitive(data.error())};
    }
    co_return KeyFetch{collect_pubkeys(*data, platform_opt_out), false};
}

}  // namespace mesh_broker
}  // namespace orv
