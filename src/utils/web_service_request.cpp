#include "utils/web_service_request.hpp"
#include "env/env.hpp"

#include <fmt/format.h>
#include <boost/uuid/random_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <chrono>
#include <mutex>

#include "filelog/log.hpp"
#include "ids/ids.hpp"
#include "utils/firewall_pass.hpp"

namespace orv {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::utils::qj_http_client";
constexpr std::string_view kProductToken = "OrvantixVoice";
constexpr std::string_view kFrameworkToken = "OrvShell/2.0";

std::uint64_t unix_seconds() {
    auto now = std::chrono::system_clock::now().time_since_epoch();
    auto s = std::chrono::duration_cast<std::chrono::seconds>(now).count();
    return s < 0 ? 0 : static_cast<std::uint64_t>(s);
}

std::uint64_t ms_since(std::chrono::steady_clock::time_point t) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t).count());
}

QJHttpError make_error(std::string code, std::string message, const std::string& method, const std::string& url,
                       std::optional<std::uint16_t> status = std::nullopt,
                       std::optional<std::uint64_t> timeout_ms = std::nullopt) {
    return QJHttpError{std::move(message), std::move(code), method, url, status, timeout_ms};
}

// Session cookies go only where the session belongs.
void withhold_session_cookie(http::Headers& headers, const std::string& url) {
    if (native_waf::may_receive_session(url)) return;
    auto before = headers.size();
    std::erase_if(headers, [](const auto& kv) {
        return http::iequals(kv.first, "Cookie") && kv.second.find("session_id=") != std::string::npos;
    });
    if (headers.size() != before)
        log::at(log::Level::Warn, kTarget, "[QJHttpClient] Session cookie withheld from untrusted origin:{}",
                http::origin_of(url).empty() ? std::string("<invalid>") : http::origin_of(url));
}

rt::Task<std::expected<void, QJHttpError>> execute_task(QJHttpClient* self, std::string method, std::string path,
                                                        std::optional<QueryMap> query,
                                                        std::optional<std::string> body) {
    const auto& cfg = self->config;
    std::string url = self->build_url(path, query);
    auto headers = qj_http_default_headers(*self);
    withhold_session_cookie(headers, url);
    log::at(log::Level::Info, kTarget, "[QJHttpClient] {} {} | req_id={} | timeout={}ms | max_retries={}", method, url,
            self->request_id, cfg.timeout_ms, cfg.max_retries);
    if (body) log::at(log::Level::Debug, kTarget, "[QJHttpClient] Request body: {} bytes", body->size());

    auto start = std::chrono::steady_clock::now();
    auto client = HttpClient::build({qj_http_client::user_agent(), std::chrono::milliseconds(cfg.timeout_ms), false,
                                     native_waf::enabled_from_env()});
    if (!client)
        co_return std::unexpected(
            make_error("CLIENT_BUILD_FAILED", "Client build failed: " + client.error(), method, url));
    std::string sent_method = (method == "GET" || method == "PUT" || method == "POST") ? method : "GET";

    std::optional<http::Reply> reply;
    std::string last_error;
    std::uint64_t reply_ms = 0;
    for (std::uint32_t attempt = 0; attempt <= cfg.max_retries; ++attempt) {
        if (attempt > 0) {
            co_await rt::sleep(std::chrono::milliseconds(cfg.retry_delay_ms));
            log::at(log::Level::Warn, kTarget, "[QJHttpClient] Retry {}/{} | {} {} | req_id={}", attempt,
                    cfg.max_retries, method, url, self->request_id);
        }
        http::Request req{sent_method, url, headers, body, std::nullopt, 0};
        auto attempt_start = std::chrono::steady_clock::now();
        auto result = co_await native_waf::native_waf_pass(*client, std::move(req));
        if (!result) {
            last_error = result.error();
            log::at(log::Level::Error, kTarget,
                    "[QJHttpClient] Request failed | error={} | {}ms | attempt={}/{} | req_id={}", last_error,
                    ms_since(attempt_start), attempt + 1, cfg.max_retries + 1, self->request_id);
            continue;
        }
        reply_ms = ms_since(start);
        log::at(log::Level::Info, kTarget, "[QJHttpClient] Response | status={} | {}ms | attempt={}/{} | req_id={}",
                result->status, reply_ms, attempt + 1, cfg.max_retries + 1, self->request_id);
        reply = std::move(*result);
        break;
    }
    if (!reply) {
        log::at(log::Level::Error, kTarget, "[QJHttpClient] All retries exhausted | total_time={}ms | req_id={}",
                ms_since(start), self->request_id);
        co_return std::unexpected(
            make_error("REQUEST_FAILED", "Request failed: " + last_error, method, url, std::nullopt, cfg.timeout_ms));
    }

    self->url = url;
    self->status = reply->status;
    self->status_text = qj_http_client::status_text(reply->status);
    self->response_headers = reply->headers;
    self->success = reply->status >= 200 && reply->status <= 299;
    self->body.reset();
    if (reply->body_error)
        co_return std::unexpected(
            make_error("READ_BODY_FAILED", "Read body failed: " + *reply->body_error, method, url, reply->status));
    if (cfg.api_context) observe_reply(*cfg.api_context, reply->status, reply->body, false);
    self->body = std::move(reply->body);
    log::at(log::Level::Info, kTarget, "[QJHttpClient] Body parsed | size={} bytes | total_time={}ms | req_id={}",
            self->body->size(), reply_ms, self->request_id);
    if (self->success) co_return std::expected<void, QJHttpError>{};
    log::at(log::Level::Error, kTarget, "[QJHttpClient] HTTP error status:{} shape:{} request_id:{}", self->status,
            qj_http_client::body_shape(*self->body), self->request_id);
    co_return std::unexpected(make_error(
        "HTTP_STATUS_ERROR", fmt::format("HTTP {}: {}", self->status, self->status_text), method, url, self->status));
}

}  // namespace

namespace {

std::mutex observer_m;
ReplyObserver& reply_observer() {
    static ReplyObserver observer;
    return observer;
}

}  // namespace

void set_reply_observer(ReplyObserver observer) {
    std::lock_guard l(observer_m);
    reply_observer() = std::move(observer);
}

void observe_reply(const ApiContext& ctx, std::uint16_t status, std::string_view body, bool is_session_check) {
    ReplyObserver observer;
    {
        std::lock_guard l(observer_m);
        observer = reply_observer();
    }
    if (observer) observer(ctx, status, body, is_session_check);
}

std::string QJHttpError::display() const { return fmt::format("QJHttpError: {} (code: {})", message, code); }

QJHttpClient::QJHttpClient(QJHttpConfig cfg)
    : config(std::move(cfg)), request_id(config.request_id ? *config.request_id : ids::new_session_id()) {}

std::string QJHttpClient::build_url(std::string_view path, const std::optional<QueryMap>& query) const {
    std::string url =
        config.api_context ? native_waf::regional_session_error(*config.api_context, path) : std::string(path);
    if (query && !query->empty()) {
        url += '?';
        bool first = true;
        for (const auto& [k, v] : *query) {
            if (!first) url += '&';
            first = false;
            url += qj_http_client::percent_encode(k) + "=" + qj_http_client::percent_encode(v);
        }
    }
    return url;
}

rt::Task<std::expected<void, QJHttpError>> QJHttpClient::execute(std::string method, std::string path,
                                                                 std::optional<QueryMap> query,
                                                                 std::optional<std::string> body) {
    return execute_task(this, std::move(method), std::move(path), std::move(query), std::move(body));
}

rt::Task<std::expected<void, QJHttpError>> QJHttpClient::post_json(std::string path, std::optional<std::string> body,
                                                                   std::optional<std::string> content_type) {
    if (!config.extra_headers) config.extra_headers.emplace();
    http::set_header(*config.extra_headers, "Content-Type", content_type ? *content_type : "application/json");
    return execute_task(this, "POST", std::move(path), std::nullopt, std::move(body));
}

Result<json::Value> QJHttpClient::parse_json_body() const {
    if (!body) return fail("No data available");
    auto v = json::parse_strict(*body, json::kMaxDepth, json::DuplicateKeys::LastWins);
    if (!v) return fail("JSON parse failed: " + v.error());
    return v;
}

http::Headers qj_http_default_headers(const QJHttpClient& client) {
    const auto& cfg = client.config;
    http::Headers h;
    http::set_header(h, "User-Agent", qj_http_client::user_agent());
    if (cfg.app_headers) {
        http::set_header(h, "OV-AppId", std::string(qj_http_client::kAppId));
        if (cfg.client_id && http::is_valid_header_value(*cfg.client_id))
            http::set_header(h, "OV-Client-Id", *cfg.client_id);
        http::set_header(h, "OV-Version", ORV_VERSION);
        http::set_header(h, "OV-Channel", std::string(qj_http_client::kChannel));
        if (http::is_valid_header_value(client.request_id)) http::set_header(h, "OV-Request-Id", client.request_id);
        http::set_header(h, "OV-Timestamp", std::to_string(cfg.timestamp ? *cfg.timestamp : unix_seconds()));
    }
    if (cfg.extra_headers)
        for (const auto& [k, v] : *cfg.extra_headers)
            if (http::is_valid_header_name(k) && http::is_valid_header_value(v)) http::set_header(h, k, v);
    if (cfg.api_context && http::is_valid_header_value(cfg.api_context->cookie))
        http::set_header(h, "Cookie", cfg.api_context->cookie);
    return h;
}

namespace qj_http_client {

std::string user_agent() {
    return std::string(kProductToken) + "/" + ORV_VERSION + " " + std::string(kFrameworkToken) + " linux/" +
           std::string(env::kArch);
}

std::string body_shape(std::string_view body) {
    auto v = json::parse_strict(body, json::kMaxDepth, json::DuplicateKeys::LastWins);
    if (!v) return "non_json";
    if (v->is_object()) return "json_object";
    if (v->is_array()) return "json_array";
    return "json_scalar";
}

namespace {

std::string_view reason_phrase(std::uint16_t s) {
    switch (s) {
        case 100:
            return "Continue";
        case 101:
            return "Switching Protocols";
        case 102:
            return "Processing";
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 203:
            return "Non Authoritative Information";
        case 204:
            return "No Content";
        case 205:
            return "Reset Content";
        case 206:
            return "Partial Content";
        case 207:
            return "Multi-Status";
        case 208:
            return "Already Reported";
        case 226:
            return "IM Used";
        case 300:
            return "Multiple Choices";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 303:
            return "See Other";
        case 304:
            return "Not Modified";
        case 305:
            return "Use Proxy";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 406:
            return "Not Acceptable";
        case 407:
            return "Proxy Authentication Required";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 411:
            return "Length Required";
        case 412:
            return "Precondition Failed";
        case 413:
            return "Payload Too Large";
        case 414:
            return "URI Too Long";
        case 415:
            return "Unsupported Media Type";
        case 416:
            return "Range Not Satisfiable";
        case 417:
            return "Expectation Failed";
        case 418:
            return "I'm a teapot";
        case 421:
            return "Misdirected Request";
        case 422:
            return "Unprocessable Entity";
        case 423:
            return "Locked";
        case 424:
            return "Failed Dependency";
        case 426:
            return "Upgrade Required";
        case 428:
            return "Precondition Required";
        case 429:
            return "Too Many Requests";
        case 431:
            return "Request Header Fields Too Large";
        case 451:
            return "Unavailable For Legal Reasons";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        case 505:
            return "HTTP Version Not Supported";
        case 506:
            return "Variant Also Negotiates";
        case 507:
            return "Insufficient Storage";
        case 508:
            return "Loop Detected";
        case 510:
            return "Not Extended";
        case 511:
            return "Network Authentication Required";
        default:
            return "<unknown status code>";
    }
}

}  // namespace

std::string status_text(std::uint16_t status) { return fmt::format("{} {}", status, reason_phrase(status)); }

std::string percent_encode(std::string_view text) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(text.size());
    for (unsigned char c : text) {
        bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '.' || c == '_' || c == '~';
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

void vault_request_headers(http::Headers& headers, std::string_view cookie, std::string_view client_id) {
    thread_local boost::uuids::random_generator gen;
    headers.emplace_back("Cookie", std::string(cookie));
    headers.emplace_back("OV-AppId", std::string(kAppId));
    headers.emplace_back("OV-Client-Id", std::string(client_id));
    headers.emplace_back("OV-Version", ORV_VERSION);
    headers.emplace_back("OV-Channel", std::string(kChannel));
    headers.emplace_back("OV-Request-Id", boost::uuids::to_string(gen()));
    headers.emplace_back("OV-Timestamp", std::to_string(unix_seconds()));
    headers.emplace_back("OV-Vault-Capabilities", "commands-e2ee-1");
    headers.emplace_back("OV-Vault-Formats", "1,2");
}

}  // namespace qj_http_client

}  // namespace orv
