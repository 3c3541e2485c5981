#include "services/vault_reset/reset_answer.hpp"

#include <fmt/format.h>

#include "filelog/log.hpp"
#include "services/sync/sync_request.hpp"
#include "utils/web_service_request.hpp"

namespace orv::sync_service {

namespace {

using K = SyncError::Kind;
using log::Level;

std::string cleared_text(const ClearedMap& cleared) { return json::compact(json::Value(cleared)); }

}  // namespace

SyncError reset_refusal(std::uint16_t status, const std::string& body) {
    switch (status) {
        case 400:
            return SyncError::of(K::InvalidRequest, "HTTP 400");
        case 401:
            return SyncError::of(K::AuthFailed, "HTTP 401");
        case 403: {
            auto parsed = json::Value::parse(body, nullptr, false);
            if (!parsed.is_discarded() && is_reset_approval_required(parsed))
                return SyncError::of(K::VaultResetApprovalRequired);
            return SyncError::of(K::InvalidRequest, "VAULT_RESET_REJECTED");
        }
        case 409:
            if (body.find("rotation_request_expired") != std::string::npos)
                return SyncError::of(K::InvalidRequest, "VAULT_RESET_REJECTED");
            break;
        case 426:
            return SyncError::of(K::ClientUpgradeRequired);
        default:
            break;
    }
    return SyncError::of(K::ServerError, fmt::format("HTTP {} shape:{}", status, qj_http_client::body_shape(body)));
}

SyncResult<ClearedMap> read_reset_answer(const http::Reply& reply) {
    if (reply.body_error) return sync_fail(K::NetworkError, *reply.body_error);
    auto parsed = json::parse_strict(reply.body);
    if (!parsed) return sync_fail(K::NetworkError, parsed.error());
    const auto status = reply_status(*parsed).value_or(-1);
    if (status != 0) return sync_fail(K::ServerError, fmt::format("vault reset rejected status:{}", status));
    auto data = parsed->is_object() ? parsed->value("data", json::Value()) : json::Value();
    auto cleared = cleared_map(data);
    log::at(Level::Info, kLogTarget, "[Sync] vault_reset_remote ok cleared:{}", cleared_text(cleared));
    return cleared;
}

ClearedMap cleared_map(const json::Value& data) {
    ClearedMap out;
    if (!data.is_object()) return out;
    auto cleared = data.find("cleared");
    if (cleared == data.end() || !cleared->is_object()) return out;
    for (const auto& [name, value] : cleared->items()) {
        std::int64_t count = 0;
        if (value.is_number_integer() && !value.is_number_unsigned()) count = value.get<std::int64_t>();
        if (value.is_number_unsigned() && value.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
            count = static_cast<std::int64_t>(value.get<std::uint64_t>());
        out[name] = count;
    }
    return out;
}

bool is_reset_approval_required(const json::Value& reply) { return reply_status(reply) == -27; }

}  // namespace orv::sync_service
