#include "services/sync/sync_request.hpp"

#include <fmt/format.h>

#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/coverage/coverage_policy.hpp"
#include "services/store/database.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/vault/vault_service.hpp"
#include "utils/firewall_pass.hpp"
#include "utils/web_service_request.hpp"

namespace orv::sync_service {

using K = SyncError::Kind;
using log::Level;

namespace {

bool pull_only(const SyncRequest& request) {
    for (const auto& a : request.actions)
        if (!std::holds_alternative<SyncAction::Pull>(a.action)) return false;
    return true;
}

// The store whose unmodelled members an action carries over, or empty.
std::string_view carry_store(const json::Value& action) {
    const auto type = action.value("type", json::Value());
    if (action.value("action", json::Value()) == "upsert" && type == "snippet") return "snippets";
    if (type == "host") return "hosts";
    return {};
}

// The copy of the record whose unmodelled members go out with it: the recovery plan's, else the server's last.
Result<std::optional<json::Value>> carry_source(Database& db, std::string_view store, const std::string& id) {
    auto plan_text = db.get_setting("coverage_recovery_plan");
    if (!plan_text) return fail(std::move(plan_text.error()));
    std::optional<json::Value> planned;
    if (*plan_text) {
        auto plan = json::parse_strict(**plan_text);
        if (!plan || !plan->is_array()) return fail(std::string(vault_coverage::kQueueInvalid));
        for (const auto& r : *plan) {
            if (!r.is_object() || r.value("store", json::Value()) != store) continue;
            const auto fork = r.value("fork", json::Value());
            const bool forked = fork.is_object() && fork.value("id", json::Value()) == id;
            if (!forked && r.value("id", json::Value()) != id) continue;
            planned = forked ? fork : r.value("merged", json::Value());
            break;
        }
    }
    auto baseline = vault_coverage::load_raw_baseline(db, store, id);
    if (!baseline) return fail(std::move(baseline.error()));
    return planned ? std::move(planned) : std::move(*baseline);
}

Status stamp_action(Database& db, json::Value& action) {
    const auto store = carry_store(action);
    auto data = action.find("data");
    if (data == action.end() || !data->is_object()) return {};
    if (!store.empty() && data->contains("id") && (*data)["id"].is_string()) {
        auto source = carry_source(db, store, (*data)["id"].get<std::string>());
        if (!source) return fail(std::move(source.error()));
        if (*source) vault_coverage::carry_unmodelled_keys(store, **source, *data);
    }
    if (action.value("action", json::Value()) != "upsert" || action.value("type", json::Value()) != "host") return {};
    auto extra = data->find("extra");
    if (extra == data->end() || !extra->is_object()) return {};
    auto list = extra->find("startup_commands");
    if (list != extra->end() && list->is_array() && !list->empty()) (*data)["startup_command"] = nullptr;
    return {};
}

}  // namespace

Result<json::Value> prepare_request_body(Database& db, json::Value body, bool stamp) {
    auto policy = vault_coverage::read_vault_coverage_file(db);
    if (!policy) return fail(std::move(policy.error()));
    if (!stamp || !vault_coverage::commands_covered(*policy)) return body;
    body["coverage_revision"] = policy->revision;
    auto actions = body.find("actions");
    if (actions == body.end() || !actions->is_array()) return body;
    for (auto& a : *actions)
        if (auto st = stamp_action(db, a); !st) return fail(std::move(st.error()));
    return body;
}

rt::Task<Result<std::string>> vault_ready_value(std::shared_ptr<SyncService> sync, bool force_empty) {
    if (force_empty || sync->state().pending_settings_push) co_return std::string();
    auto marker = vault_rotation::sibling_path(*sync->db(), "coverage-unadopted");
    if (!marker) co_return fail(std::move(marker.error()));
    auto db = sync->db();
    auto job = [db, path = *marker]() -> Result<std::string> {
        auto clean = db->coverage_is_clean();
        if (!clean || !*clean) return std::string();
        std::error_code ec;
        bool exists = std::filesystem::exists(path, ec);
        if (ec) return fail(ec.message());
        return exists ? std::string() : std::string(vault_coverage::kCommandsCapability);
    };
    co_return co_await rt::spawn_blocking(std::move(job));
}

namespace {

// Pull results with metadata must not lower the vault format.
rt::Task<SyncStatus> check_floor(std::shared_ptr<SyncService> sync, const SyncResponse& response) {
    for (const auto& r : response.data) {
        const auto* pull = std::get_if<SyncActionResult::Pull>(&r.result);
        if (!pull || !pull->vault_meta) continue;
        auto floor = co_await vault_rotation::enforce_vault_floor(sync, *pull->vault_meta);
        if (!floor) co_return floor;
    }
    co_return SyncStatus{};
}

// Every pull answer brings the coverage floor up to the account's policy (none reported is the disabled one).
rt::Task<SyncStatus> reconcile_coverage(std::shared_ptr<SyncService> sync, const SyncResponse& response) {
    for (const auto& r : response.data) {
        const auto* pull = std::get_if<SyncActionResult::Pull>(&r.result);
        if (!pull) continue;
        const bool unlocked = co_await sync->vault()->is_not_locked();
        auto db = sync->db();
        auto policy = pull->vault_coverage.value_or(vault_coverage::disabled_policy());
        auto job = [db, policy = std::move(policy), unlocked] {
            return vault_coverage::reconcile(vault_coverage::coverage_file_path(db->path()), policy, *db, unlocked);
        };
        auto done = co_await rt::spawn_blocking(std::move(job));
        if (!done) co_return sync_fail(K::InvalidRequest, done.error());
    }
    co_return SyncStatus{};
}

// Takes the reply over: its body becomes the answer's (the raw copies of a pull are read from it) without a
// second copy of a text that holds every record of the account. Read for the vault state alone, the answer
// keeps no text: nothing of its records is wanted.
rt::Task<SyncResult<SyncAnswer>> read_success(std::shared_ptr<SyncService> sync, http::Reply reply, Who before,
                                              AnswerReading reading) {
    if (reply.body_error) co_return sync_fail(K::NetworkError, *reply.body_error);
    const bool whole = reading == AnswerReading::Whole;
    auto decoded = whole ? SyncResponse::deserialize(reply.body) : SyncResponse::deserialize_vault_state(reply.body);
    if (!decoded) {
        log::at(Level::Warn, kLogTarget, "[Sync] Response JSON decode failed status:{} bytes:{} shape:{}", reply.status,
                reply.body.size(), qj_http_client::body_shape(reply.body));
        co_return sync_fail(K::InvalidRequest, fmt::format("Invalid sync response at line:{} column:{}",
                                                           decoded.error().line, decoded.error().column));
    }
    if (who(*sync->auth()) != before) co_return sync_fail(K::AuthFailed, "Account changed during sync");
    if (decoded->status == 0) {
        auto floor = co_await check_floor(sync, *decoded);
        if (!floor) co_return std::unexpected(std::move(floor.error()));
        auto coverage = co_await reconcile_coverage(sync, *decoded);
        if (!coverage) co_return std::unexpected(std::move(coverage.error()));
    }
    if (!whole) co_return SyncAnswer{std::move(*decoded), std::string()};
    co_return SyncAnswer{std::move(*decoded), std::move(reply.body)};
}

// The server names a newer vault generation: the local key is stale until the user enters the new password.
rt::Task<SyncError> generation_conflict(std::shared_ptr<SyncService> sync) {
    auto s = vault_rotation::cloud_state_snapshot(*sync);
    s.cloud_vault_meta.reset();
    s.label.reset();
    s.transition_kind.reset();
    s.account = sync->auth()->tarsel_id();
    s.observed_session = sync->auth()->session_id();
    s.requires_password = true;
    sync->replace_cloud_state(std::move(s));
    sync->record_ticket(sync->take_ticket());
    auto vault = sync->vault();
    auto job = [vault] { (void)vault->lock_blocking(); };
    co_await rt::spawn_blocking(std::move(job));
    auto kept = co_await vault_rotation::forget_remembered_if_dead(sync, std::nullopt);
    if (!kept) co_return kept.error();
    emit_logged(*sync, "vault:generationChanged", nullptr);
    co_return SyncError::of(K::VaultRotated);
}

// Counts a request that changes the account from before it is sent until its answer is read.
class WriteInFlight {
public:
    WriteInFlight(SyncService& sync, bool counted) : sync_(counted ? &sync : nullptr) {
        if (!sync_) return;
        sync_->writes_out.fetch_add(1);
        sync_->writes_sent.fetch_add(1);
    }
    WriteInFlight(const WriteInFlight&) = delete;
    WriteInFlight& operator=(const WriteInFlight&) = delete;
    ~WriteInFlight() {
        if (sync_) sync_->writes_out.fetch_sub(1);
    }

private:
    SyncService* sync_;
};

}  // namespace

Who who(const AuthService& auth) { return Who{auth.tarsel_id(), auth.session_id()}; }

std::vector<json::Value> raw_pull_items(std::string_view body) {
    std::vector<json::Value> out;
    auto parsed = json::Value::parse(body, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return out;
    auto data = parsed.find("data");
    if (data == parsed.end() || !data->is_array()) return out;
    for (auto& item : *data)
        if (item.is_object() && item.value("action", json::Value()) == "pull") out.push_back(std::move(item));
    return out;
}

std::vector<SyncActionResult> generation_view(const std::vector<SyncActionResult>& results) {
    std::vector<SyncActionResult> out;
    out.reserve(results.size());
    for (const auto& r : results) {
        const auto* pull = std::get_if<SyncActionResult::Pull>(&r.result);
        if (!pull) {
            out.push_back(r);
            continue;
        }
        SyncActionResult::Pull view;
        view.vault_coverage = pull->vault_coverage;
        view.vault_meta = pull->vault_meta;
        view.retired_vault_ids = pull->retired_vault_ids;
        view.vault_rotation = pull->vault_rotation;
        view.detail = pull->detail;
        out.push_back(SyncActionResult{std::move(view)});
    }
    return out;
}

bool is_generation_conflict(std::string_view body) {
    auto parsed = json::Value::parse(body, nullptr, false);
    if (parsed.is_discarded()) return false;
    auto status = reply_status(parsed);
    return status && *status == -20;
}

std::optional<SyncError> refusal_error(std::uint16_t status, std::string_view body) {
    auto other = [&] {
        return SyncError::of(K::ServerError, fmt::format("HTTP {} shape:{}", status, qj_http_client::body_shape(body)));
    };
    switch (status) {
        case 400:
            return SyncError::of(K::Validation, "HTTP 400");
        case 401:
            return SyncError::of(K::AuthFailed, "HTTP 401");
        case 426:
            return SyncError::of(K::ClientUpgradeRequired);
        case 409: {
            if (body.find("vault_coverage_changed") != std::string_view::npos) return SyncError::of(K::CoverageChanged);
            if (body.find("vault_coverage_busy") != std::string_view::npos) return SyncError::of(K::VaultRotating);
            if (is_generation_conflict(body)) return std::nullopt;
            auto parsed = json::Value::parse(body, nullptr, false);
            std::optional<json::Value> value;
            if (!parsed.is_discarded()) value = std::move(parsed);
            if (reply_status(value) == -21) return SyncError::of(K::VaultRotating);
            return other();
        }
        default:
            return other();
    }
}

rt::Task<SyncResult<SyncAnswer>> coverage_request(std::shared_ptr<SyncService> sync, SyncRequest request,
                                                  std::string auth_token, AnswerReading reading) {
    (void)auth_token;
    const Who before = who(*sync->auth());
    auto floor_path = vault_rotation::sibling_path(*sync->db(), "vault-floor");
    if (!floor_path) co_return sync_fail(K::Database, floor_path.error());
    auto ctx = sync->auth()->api_context();
    if (!ctx) co_return sync_fail(K::AuthFailed, "Not authenticated");
    http::Request req;
    req.method = "POST";
    req.url = native_waf::regional_session_error(*ctx, sync->base_url() + std::string(kSyncPath));
    qj_http_client::vault_request_headers(req.headers, ctx->cookie, sync->client_id());
    req.headers.emplace_back("Content-Type", "application/json");
    const bool mutating = !pull_only(request);
    WriteInFlight counted(*sync, mutating);
    auto body = prepare_request_body(*sync->db(), request.serialize(), mutating);
    if (!body) co_return sync_fail(K::InvalidRequest, body.error());
    req.body = json::compact(*body);
    auto ready = co_await vault_ready_value(sync, mutating);
    if (!ready) co_return sync_fail(K::InvalidRequest, ready.error());
    req.headers.emplace_back("OV-Vault-Ready", *ready);
    if (!sync->http()) co_return sync_fail(K::NetworkError, "HTTP client not available");
    auto reply = co_await native_waf::native_waf_pass(sync->http(), std::move(req));
    if (!reply) co_return sync_fail(K::NetworkError, reply.error());
    if (who(*sync->auth()) != before) co_return sync_fail(K::AuthFailed, "Account changed during sync");
    if (reply->status >= 200 && reply->status <= 299)
        co_return co_await read_success(sync, std::move(*reply), before, reading);

    const std::string text = reply->body_error ? std::string() : reply->body;
    observe_reply(*ctx, reply->status, text, false);
    auto mapped = refusal_error(reply->status, text);
    if (mapped) {
        if (mapped->kind == K::ClientUpgradeRequired) emit_logged(*sync, "vault:clientUpgradeRequired", nullptr);
        co_return std::unexpected(std::move(*mapped));
    }
    co_return std::unexpected(co_await generation_conflict(sync));
}

}  // namespace orv::sync_service
