#include "services/vault_reset/rotation_channel.hpp"

#include <fmt/format.h>

#include "services/auth/auth_service.hpp"
#include "services/coverage/coverage_errors.hpp"
#include "services/sync/sync_request.hpp"
#include "services/sync/sync_service.hpp"
#include "utils/firewall_pass.hpp"
#include "utils/web_service_request.hpp"

namespace orv::vault_reset {

namespace {

constexpr std::string_view kRotationPath = "/api/terminal/vault/rotation/";
constexpr std::string_view kNetworkFailure = "Rotation network failure; retry to reconcile";
constexpr std::string_view kInvalidResponse = "Invalid rotation response";

bool retryable(const std::string& error) {
    return error.find("network failure") != std::string::npos || error.find("HTTP 5") != std::string::npos ||
           error.find("HTTP 409") != std::string::npos;
}

Result<json::Value> read_envelope(const http::Reply& reply) {
    if (reply.body_error) return fail(std::string(kInvalidResponse));
    auto parsed = json::parse_strict(reply.body);
    if (!parsed) return fail(std::string(kInvalidResponse));
    auto status = parsed->is_object() ? parsed->find("status") : parsed->end();
    const bool zero = parsed->is_object() && status != parsed->end() && status->is_number_integer() &&
                      sync_service::reply_status(*parsed) == 0;
    if (!zero) return fail("Rotation request rejected");
    auto data = parsed->find("data");
    return data == parsed->end() ? json::Value(nullptr) : *data;
}

std::string refusal_text(std::uint16_t status, const std::string& body) {
    auto parsed = json::Value::parse(body, nullptr, false);
    auto code = vault_coverage::server_error_code(status, parsed.is_discarded() ? json::Value() : parsed);
    if (code.starts_with("COVERAGE_HTTP_")) return fmt::format("Rotation request failed HTTP {}", status);
    return code;
}

rt::Task<Result<json::Value>> attempt(std::shared_ptr<SyncService> sync, const std::string& path, json::Value body) {
    const bool stamp = !path.ends_with("/status") && path != "inventory";
    auto stamped = sync_service::prepare_request_body(*sync->db(), std::move(body), stamp);
    if (!stamped) co_return fail(std::move(stamped.error()));
    auto ctx = sync->auth()->api_context();
    if (!ctx) co_return fail("Authentication required");
    http::Request req;
    req.method = "POST";
    req.url = native_waf::regional_session_error(*ctx, sync->base_url() + std::string(kRotationPath) + path);
    qj_http_client::vault_request_headers(req.headers, ctx->cookie, sync->client_id());
    req.headers.emplace_back("Content-Type", "application/json");
    req.headers.emplace_back("OV-Vault-Ready", "");
    req.body = json::compact(*stamped);
    if (!sync->http()) co_return fail(std::string(kNetworkFailure));
    auto reply = co_await native_waf::native_waf_pass(sync->http(), std::move(req));
    if (!reply) co_return fail(std::string(kNetworkFailure));
    if (reply->status >= 200 && reply->status <= 299) co_return read_envelope(*reply);
    const std::string text = reply->body_error ? std::string() : reply->body;
    observe_reply(*ctx, reply->status, text, false);
    co_return fail(refusal_text(reply->status, text));
}

}  // namespace

rt::Task<Result<json::Value>> rotation_request(std::shared_ptr<SyncService> sync, std::string path, json::Value body,
                                               std::chrono::milliseconds retry_base) {
    const int attempts = path == "begin" || path == "requests" ? 1 : 3;
    for (int i = 0;; ++i) {
        auto answer = co_await attempt(sync, path, body);
        if (answer || !retryable(answer.error()) || i + 1 >= attempts) co_return answer;
        co_await rt::sleep(retry_base * (1 << i));
    }
}

}  // namespace orv::vault_reset
