// Client of the maker's mesh broker: one instance for the run. Every request takes the account's snapshot
// afresh, carries the common header set, goes out through the firewall pass and is read through the
// session-expiry check, the error mapping and the envelope. Nothing is retried here; callers decide.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "paths/paths.hpp"
#include "services/mesh_broker/broker_wire.hpp"
#include "services/mesh_broker/mesh_broker_error.hpp"
#include "services/mesh_broker/mesh_records.hpp"
#include "services/mesh_ssh/enrollment_outbox.hpp"
#include "utils/api_context.hpp"
#include "utils/http_client.hpp"

namespace orv {

class AuthService;

class MeshBroker {
public:
    static constexpr std::chrono::seconds kRequestLimit{15};

    // Builds the client (15 s per request) and reads the device id; "Failed to create HTTP client for
    // MeshBroker" when the client cannot be built.
    static Result<std::shared_ptr<MeshBroker>> create(std::string base_url, std::shared_ptr<AuthService> auth,
                                                      const Paths& paths);
    MeshBroker(std::string base_url, std::string client_id, std::shared_ptr<const HttpClient> client,
               std::shared_ptr<AuthService> auth);

    const std::string& base_url() const { return base_url_; }
    const std::string& client_id() const { return client_id_; }
    const std::shared_ptr<const HttpClient>& client() const { return client_; }
    const std::shared_ptr<AuthService>& auth() const { return auth_; }
    // The API origin of the signed-in session; none when signed out or when the session has none of its own.
    std::optional<std::string> session_api_origin() const;
    // Where the cancellation of an enrolment request made now must go: the session's API origin, else ours.
    std::string cancellation_origin() const;

    // POST of a JSON body (members in ascending key order) to a full URL; the envelope's data as free JSON.
    rt::Task<BrokerResult<json::Value>> build_request(std::string url, json::Value body) const;
    // GET of a full URL; the envelope's data as free JSON.
    rt::Task<BrokerResult<json::Value>> get(std::string url) const;
    // GET or POST whose data is read as the record T (a data that does not fit is a serialization error).
    template <typename T>
    rt::Task<BrokerResult<T>> get_record(std::string url) const {
        auto body = co_await exchange("GET", std::move(url), std::nullopt);
        if (!body) co_return std::unexpected(std::move(body.error()));
        co_return record<T>(*body);
    }
    template <typename T>
    rt::Task<BrokerResult<T>> post_record(std::string url, json::Value body) const {
        auto text = co_await exchange("POST", std::move(url), broker_wire::body_text(body));
        if (!text) co_return std::unexpected(std::move(text.error()));
        co_return record<T>(*text);
    }

    // The endpoints with a record of their own.
    rt::Task<BrokerResult<mesh_broker::StatusResponse>> status() const;
    rt::Task<BrokerResult<std::vector<mesh_broker::MeshDevice>>> list_devices() const;
    rt::Task<BrokerResult<void>> revoke_device(std::string node_id) const;
    rt::Task<BrokerResult<mesh_broker::EnrollmentConfiguration>> enrollment_configuration() const;

    // One request with the account's snapshot: the body of a 2xx reply, or the mapped error.
    rt::Task<BrokerResult<std::string>> exchange(std::string method, std::string url,
                                                 std::optional<std::string> body) const;

private:
    template <typename T>
    static BrokerResult<T> record(std::string_view body) {
        auto r = broker_wire::read_envelope_record<T>(
            body, [](const json::Node& n, const json::ReadCtx& ctx) { return T::read(n, ctx); });
        if (!r) return std::unexpected(from_fault(r.error()));
        return std::move(*r);
    }
    static MeshBrokerError from_fault(const broker_wire::EnvelopeFault& f);

    std::string base_url_;
    std::string client_id_;
    std::shared_ptr<const HttpClient> client_;
    std::shared_ptr<AuthService> auth_;
};

namespace mesh_broker {

inline constexpr std::string_view kLogTarget = "orvantix_terminal::services::mesh_broker";

// The error of a reply outside 200..299.
MeshBrokerError parse_error_body(std::uint16_t status, std::string_view body);
// A 2xx body's envelope data as free JSON, or the error (serialization, or server without data).
BrokerResult<json::Value> unwrap_data(std::string_view body);

// Tells the origin recorded with an enrolment request that it will not be completed; proven by the stored
// signature, without the account's session.
rt::Task<BrokerResult<void>> cancel_enrollment_request(const MeshBroker& broker, mesh_ssh::Cancellation c);
// The checks of a cancellation before anything is sent: the URL it goes to, or the error.
BrokerResult<std::string> cancellation_url(const mesh_ssh::Cancellation& c);

// The key texts that may log in to this device, or none with whether the failure is definitive.
struct KeyFetch {
    std::optional<std::vector<std::string>> keys;
    bool definitive = false;
};
rt::Task<KeyFetch> fetch_pubkeys(const MeshBroker& broker, bool platform_opt_out);
// Whether a failure of the key fetch or the heartbeat should stop the refresh until something changes.
bool is_definitive(const MeshBrokerError& e);

// The node id as one path segment (every byte but A-Z a-z 0-9 - . _ ~ percent-encoded).
std::string path_segment(std::string_view id);

}  // namespace mesh_broker
}  // namespace orv
