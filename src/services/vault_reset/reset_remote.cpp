#include "services/vault_reset/reset_remote.hpp"

#include <fmt/format.h>

#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/sync/device_label.hpp"
#include "services/sync/sync_request.hpp"
#include "services/sync/sync_service.hpp"
#include "utils/firewall_pass.hpp"
#include "utils/web_service_request.hpp"

namespace orv::sync_service {

namespace {

using K = SyncError::Kind;
using log::Level;

constexpr std::string_view kResetPath = "/api/terminal/vault/reset";

}  // namespace

json::Value vault_reset_body(const vault_reset::PendingVaultReset& record, const std::optional<json::Value>& proof,
                             const std::string& label) {
    const auto& meta = record.meta;
    json::Value body = {{"vault_id", meta.vault_id},
                        {"verifier", meta.verifier},
                        {"verifier_v", meta.verifier_v},
                        {"label", label},
                        {"platform", kPlatform}};
    if (meta.format > 1 || meta.verifier_v > 1) {
        const auto written = meta.to_value();
        body["kdf"] = written.value("kdf", json::Value());
        body["wrapped_dek"] = written.value("wrapped_dek", json::Value());
    }
    if (proof && proof->is_object())
        for (const char* key : {"request_id", "secret", "grant"})
            if (proof->contains(key)) body[key] = (*proof)[key];
    return body;
}

rt::Task<SyncResult<ClearedMap>> vault_reset_remote(std::shared_ptr<SyncService> sync,
                                                    vault_reset::PendingVaultReset record,
                                                    std::optional<json::Value> proof) {
    auto ctx = sync->auth()->api_context();
    if (!ctx) co_return sync_fail(K::AuthFailed, "Not authenticated");
    auto body = prepare_request_body(*sync->db(), vault_reset_body(record, proof, device_label()), true);
    if (!body) co_return sync_fail(K::InvalidRequest, body.error());
    log::at(Level::Info, kLogTarget, "[Sync] vault_reset_remote vault_id:{}", record.meta.vault_id);
    http::Request req;
    req.method = "POST";
    req.url = native_waf::regional_session_error(*ctx, sync->base_url() + std::string(kResetPath));
    qj_http_client::vault_request_headers(req.headers, ctx->cookie, sync->client_id());
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::compact(*body);
    vault::wipe_json(*body);
    auto ready = co_await vault_ready_value(sync, true);
    if (!ready) co_return sync_fail(K::InvalidRequest, ready.error());
    req.headers.emplace_back("OV-Vault-Ready", *ready);
    if (!sync->http()) co_return sync_fail(K::NetworkError, "HTTP client not available");
    auto reply = co_await native_waf::native_waf_pass(sync->http(), std::move(req));
    if (!reply) co_return sync_fail(K::NetworkError, reply.error());
    if (reply->status >= 200 && reply->status <= 299) co_return read_reset_answer(*reply);
    const std::string text = reply->body_error ? std::string() : reply->body;
    observe_reply(*ctx, reply->status, text, false);
    co_return std::unexpected(reset_refusal(reply->status, text));
}

}  // namespace orv::sync_service
