// Client of the maker's share broker: links that share a live terminal. One instance for the run; each
// operation is one request with the account's session and the common headers, read through the
// session-expiry check, the error mapping and the envelope. The front end publishes a share's output itself.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "paths/paths.hpp"
#include "utils/http_client.hpp"

namespace orv {

class AuthService;

struct ShareBrokerError {
    enum class Kind {
        NotAuthenticated,
        QuotaExceeded,
        RateLimited,
        NotFound,
        StoreUnavailable,
        Server,
        Network,
        Serialization
    };
    Kind kind = Kind::Server;
    std::string text;
    std::uint32_t number = 0;  // the limit of QuotaExceeded, the seconds of RateLimited

    // "not_authenticated", "quota_exceeded", ...
    std::string code() const;
    std::string display() const;
    // {"code", "message"}, the rejection the share commands give.
    json::Ordered to_json() const;
};

template <typename T>
using ShareResult = std::expected<T, ShareBrokerError>;

namespace share_broker {

inline constexpr std::string_view kLogTarget = "orvantix_terminal::services::share_broker";

struct CreateShareArgs {
    std::string session_label;
    std::string host_label;
    std::string password;
    std::vector<std::string> allowed_emails;
    std::vector<std::string> allowed_email_suffixes;
    bool allow_input = false;
    std::uint32_t cols = 0;
    std::uint32_t rows = 0;

    // From the front end's camelCase object.
    static Result<CreateShareArgs> from_front_end(const json::Value& v);
    // The broker's snake_case body, all eight keys in field order.
    json::Ordered to_wire() const;
};

struct CreateShareResponse {
    std::string share_token, share_url, publisher_token, ws_url;
    static json::Read<CreateShareResponse> read(const json::Node& n, const json::ReadCtx& ctx);
    json::Ordered to_json() const;
};

struct ShareSummary {
    std::string share_token, share_url, session_label, host_label;
    bool allow_input = false;
    std::int64_t created_at = 0;
    bool publisher_online = false;
    static json::Read<ShareSummary> read(const json::Node& n, const json::ReadCtx& ctx);
    json::Ordered to_json() const;
};

struct ListSharesResponse {
    std::vector<ShareSummary> shares;
    static json::Read<ListSharesResponse> read(const json::Node& n, const json::ReadCtx& ctx);
};

// The error of a reply outside 200..299.
ShareBrokerError parse_error_body(std::uint16_t status, std::string_view body);

}  // namespace share_broker

class ShareBroker {
public:
    static constexpr std::chrono::seconds kRequestLimit{15};

    // "Failed to create HTTP client for ShareBroker: <cause>" when the client cannot be built.
    static Result<std::shared_ptr<ShareBroker>> build(std::string base_url, std::shared_ptr<AuthService> auth,
                                                      const Paths& paths);
    ShareBroker(std::string base_url, std::string client_id, std::shared_ptr<const HttpClient> client,
                std::shared_ptr<AuthService> auth);

    const std::string& base_url() const { return base_url_; }

    rt::Task<ShareResult<share_broker::CreateShareResponse>> create(share_broker::CreateShareArgs args) const;
    rt::Task<ShareResult<std::vector<share_broker::ShareSummary>>> list() const;
    rt::Task<ShareResult<void>> revoke(std::string share_token) const;

private:
    // The body of a 2xx reply, or the mapped error.
    rt::Task<ShareResult<std::string>> exchange(std::string method, std::string path,
                                                std::optional<std::string> body) const;

    std::string base_url_;
    std::string client_id_;
    std::shared_ptr<const HttpClient> client_;
    std::shared_ptr<AuthService> auth_;
};

}  // namespace orv
