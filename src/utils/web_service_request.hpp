// The request wrapper for calls to the web service: common headers, the URL on the account's regional
// origin, retries after transport failures with a fixed pause, the session-expiry check on every reply, and
// one error type with four codes. One object serves one caller, one call at a time.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "utils/api_context.hpp"
#include "utils/http_client.hpp"

namespace orv {

using QueryMap = std::vector<std::pair<std::string, std::string>>;

// Sees every web-service reply made for the signed-in account. The session-expiry clean-up installs itself
// here at start-up, so that this layer needs nothing of the layers above it.
using ReplyObserver =
    std::function<void(const ApiContext& ctx, std::uint16_t status, std::string_view body, bool is_session_check)>;
void set_reply_observer(ReplyObserver observer);
// Hands one reply to the observer; nothing happens while none is installed.
void observe_reply(const ApiContext& ctx, std::uint16_t status, std::string_view body, bool is_session_check);

struct QJHttpConfig {
    // Fixed `OV-Timestamp`; none means the current Unix time in seconds.
    std::optional<std::uint64_t> timestamp;
    // The signed-in account's snapshot: the Cookie, the regional origin and the session-expiry check.
    std::optional<ApiContext> api_context;
    // `OV-Request-Id`; none makes a new one when the object is created.
    std::optional<std::string> request_id;
    std::optional<std::string> client_id;
    // Added after the common headers; a header of the same name is replaced.
    std::optional<http::Headers> extra_headers;
    std::uint64_t timeout_ms = 10000;
    std::uint64_t retry_delay_ms = 500;
    std::uint32_t max_retries = 0;
    bool app_headers = true;
};

struct QJHttpError {
    std::string message;
    std::string code;  // "HTTP_STATUS_ERROR", "READ_BODY_FAILED", "REQUEST_FAILED", "CLIENT_BUILD_FAILED"
    std::string method;
    std::string url;
    std::optional<std::uint16_t> status;
    std::optional<std::uint64_t> timeout_ms;  // set only for REQUEST_FAILED

    // "QJHttpError: <message> (code: <code>)".
    std::string display() const;
};

class QJHttpClient {
public:
    explicit QJHttpClient(QJHttpConfig config);

    QJHttpConfig config;
    std::string request_id;

    // The last reply.
    std::string url;
    std::uint16_t status = 0;
    std::string status_text;
    std::optional<http::Headers> response_headers;
    bool success = false;
    std::optional<std::string> body;

    // The request URL: moved onto the account's regional origin when there is a context, then the query.
    std::string build_url(std::string_view path, const std::optional<QueryMap>& query = std::nullopt) const;
    // Runs one call; the reply stays in the fields above. The object must outlive the call.
    rt::Task<std::expected<void, QJHttpError>> execute(std::string method, std::string path,
                                                       std::optional<QueryMap> query = std::nullopt,
                                                       std::optional<std::string> body = std::nullopt);
    // POST with `Content-Type` (default "application/json"), which stays in the extra headers.
    rt::Task<std::expected<void, QJHttpError>> post_json(std::string path,
                                                         std::optional<std::string> body = std::nullopt,
                                                         std::optional<std::string> content_type = std::nullopt);
    // The last body as JSON: "No data available" without a body, "JSON parse failed: {}" when it is not JSON.
    Result<json::Value> parse_json_body() const;
};

// The header map of one call, in order: User-Agent, the application headers, the extra headers, Cookie.
http::Headers qj_http_default_headers(const QJHttpClient& client);

namespace qj_http_client {

inline constexpr std::string_view kAppId = "{8C3E5A7B-2F14-4D6B-9A0E-71C5B3D2E948}";
inline constexpr std::string_view kChannel = "linux";

// "OrvantixVoice/<version> <framework>/2.0 linux/<arch>".
std::string user_agent();
// "json_object", "json_array", "json_scalar" or "non_json"; the body itself is never logged.
std::string body_shape(std::string_view body);
// "<status> <reason>", with "<unknown status code>" for a status without a standard reason.
std::string status_text(std::uint16_t status);
// Every byte but A-Z a-z 0-9 - . _ ~ as "%XX" (upper-case hex).
std::string percent_encode(std::string_view text);
// The vault header set, appended to `headers` in its fixed order, with a new request id per call.
void vault_request_headers(http::Headers& headers, std::string_view cookie, std::string_view client_id);

}  // namespace qj_http_client

}  // namespace orv
