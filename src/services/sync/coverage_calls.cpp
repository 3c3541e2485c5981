#include "services/sync/coverage_calls.hpp"

#include "services/auth/auth_service.hpp"
#include "services/coverage/coverage_errors.hpp"
#include "services/coverage/coverage_policy.hpp"
#include "services/store/database.hpp"
#include "services/sync/entity_queue.hpp"
#include "services/sync/note_sync.hpp"
#include "services/sync/push_builder.hpp"
#include "services/sync/sync_gate.hpp"
#include "services/sync/sync_pull.hpp"
#include "services/sync/sync_push.hpp"
#include "services/sync/sync_request.hpp"
#include "services/sync/sync_service.hpp"
#include "services/sync_wire/sync_wire_action.hpp"
#include "services/sync_wire/sync_wire_host.hpp"
#include "services/vault/vault_service.hpp"
#include "utils/firewall_pass.hpp"
#include "utils/web_service_request.hpp"

namespace orv::vault_coverage {
namespace {

constexpr std::string_view kCoveragePath = "/api/terminal/vault/coverage/";
constexpr std::string_view kAccountChanged = "COVERAGE_ACCOUNT_CHANGED";

Result<json::Value> read_reply(const http::Reply& reply, const sync_service::Who& before, const AuthService& auth) {
    if (reply.body_error) return fail(std::string(kInvalidResponse));
    auto parsed = json::parse_strict(reply.body);
    if (!parsed) return fail(std::string(kInvalidResponse));
    if (sync_service::who(auth) != before) return fail(std::string(kAccountChanged));
    return read_coverage_answer(reply.status, *parsed);
}

// The members only this device knows, read while its database is open.
Status add_local_members(Database& db, json::Value& out) {
    auto operation = db.get_setting("coverage_operation_v1");
    if (!operation) return fail(std::move(operation.error()));
    out["local_operation"] = operation->has_value();
    bool committing = false;
    if (*operation) {
        auto parsed = json::parse_strict(**operation);
        committing = parsed && parsed->is_object() && parsed->value("committing", json::Value()) == true;
    }
    out["local_committing"] = committing;
    auto clean = db.coverage_is_clean();
    if (!clean) return fail(std::move(clean.error()));
    out["local_ready"] = *clean;
    auto last_good = db.list_last_good();
    if (!last_good) return fail(std::move(last_good.error()));
    out["recoverable_commands"] = json::Value(std::move(*last_good));
    auto recovery = db.get_setting("coverage_recovery_required");
    if (!recovery) return fail(std::move(recovery.error()));
    out["recovery_required"] = *recovery == "true";
    auto hosts = db.get_pending_hosts();
    if (!hosts) return fail(std::move(hosts.error()));
    out["pending_hosts"] = pending_host_entries(*hosts);
    auto snippets = db.list_snippet_pending();
    if (!snippets) return fail(std::move(snippets.error()));
    out["pending_snippets"] = pending_snippet_entries(*snippets);
    return {};
}

void add_locked_members(json::Value& out) {
    out["local_operation"] = false;
    out["local_ready"] = false;
    out["recovery_required"] = false;
    out["pending_hosts"] = json::Value::array();
    out.erase("local_committing");
    out.erase("recoverable_commands");
    out.erase("pending_snippets");
}

// The floor must reach the account's revision; a newer policy is adopted through a pull first.
rt::Task<Status> catch_up_floor(std::shared_ptr<SyncService> sync, std::uint64_t account_revision) {
    auto floor = read_vault_coverage_file(*sync->db());
    if (!floor) co_return fail(std::move(floor.error()));
    if (account_revision < floor->revision) co_return fail(std::string(kDowngradeRejected));
    if (account_revision == floor->revision) co_return Status{};
    if (auto probed = co_await vault_rotation::probe_generation(sync); !probed)
        co_return fail(probed.error().display());
    auto raised = read_vault_coverage_file(*sync->db());
    if (!raised) co_return fail(std::move(raised.error()));
    if (raised->revision != account_revision) co_return fail(std::string(kInvalidResponse));
    co_return Status{};
}

// One pending host pushed alone and settled.
rt::Task<Status> flush_host(std::shared_ptr<SyncService> sync, const Host& host, const std::string& token) {
    SyncAction action = SyncAction::remove(WireEntityType::Host, host.id);
    if (host.sync_status != 2) {
        auto wire = WireHost::from_host(host);
        if (carries_credential(wire) && !sync_service::encrypt_secrets_before_sync(*sync))
            co_return fail("COVERAGE_CREDENTIAL_SYNC_DISABLED");
        action = SyncAction::upsert(WireEntity{std::move(wire)});
    }
    std::vector<SyncAction> batch{std::move(action)};
    if (auto pushed = co_await sync_service::push(sync, std::move(batch), token); !pushed)
        co_return fail(pushed.error().display());
    co_return sync->db()->settle_pushed_host(host);
}

}  // namespace

bool carries_credential(const WireHost& host) {
    auto present = [](const std::optional<std::string>& f) { return f && !f->empty(); };
    const auto& c = host.ssh_config;
    return present(c.password) || present(c.private_key) || present(c.passphrase);
}

rt::Task<Result<json::Value>> coverage_http(std::shared_ptr<SyncService> sync, json::Value body, std::string op) {
    const auto before = sync_service::who(*sync->auth());
    auto ctx = sync->auth()->api_context();
    if (!ctx) co_return fail("Authentication required");
    const bool stamp = op != "status" && op != "inventory";
    auto stamped = sync_service::prepare_request_body(*sync->db(), std::move(body), stamp);
    if (!stamped) co_return fail(std::move(stamped.error()));
    http::Request req;
    req.method = "POST";
    req.url = native_waf::regional_session_error(*ctx, sync->base_url() + std::string(kCoveragePath) + op);
    qj_http_client::vault_request_headers(req.headers, ctx->cookie, sync->client_id());
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::compact(*stamped);
    auto ready = co_await sync_service::vault_ready_value(sync, false);
    if (!ready) co_return fail(std::move(ready.error()));
    req.headers.emplace_back("OV-Vault-Ready", *ready);
    if (!sync->http()) co_return fail("COVERAGE_NETWORK_ERROR");
    auto reply = co_await native_waf::native_waf_pass(sync->http(), std::move(req));
    if (!reply) co_return fail("COVERAGE_NETWORK_ERROR");
    if (!reply->body_error) observe_reply(*ctx, reply->status, reply->body, false);
    co_return read_reply(*reply, before, *sync->auth());
}

rt::Task<Result<json::Value>> status(std::shared_ptr<SyncService> sync) {
    auto reply = co_await coverage_http(sync, json::Value::object(), "status");
    if (!reply) co_return reply;
    if (!reply->is_object()) co_return fail(std::string(kInvalidResponse));
    auto policy = policy_from_json(reply->value("vault_coverage", json::Value()));
    if (!policy) co_return fail(std::string(kInvalidResponse));
    if (auto st = validate_policy(*policy); !st) co_return fail(std::move(st.error()));
    if (auto st = co_await catch_up_floor(sync, policy->revision); !st) co_return fail(std::move(st.error()));
    json::Value out = std::move(*reply);
    if (!co_await sync->vault()->is_not_locked()) {
        add_locked_members(out);
        co_return out;
    }
    auto db = sync->db();
    auto job = [db, out = std::move(out)]() mutable -> Result<json::Value> {
        if (auto st = add_local_members(*db, out); !st) return fail(std::move(st.error()));
        return std::move(out);
    };
    co_return co_await rt::spawn_blocking(std::move(job));
}

rt::Task<Status> flush(std::shared_ptr<SyncService> sync) {
    if (auto probed = co_await vault_rotation::probe_generation(sync); !probed)
        co_return fail(probed.error().display());
    auto db = sync->db();
    auto recovery = db->get_setting("coverage_recovery_required");
    if (!recovery) co_return fail(std::move(recovery.error()));
    if (*recovery == "true") co_return fail("COVERAGE_RECOVERY_REQUIRED");
    auto hosts = db->get_pending_hosts();
    if (!hosts) co_return fail(std::move(hosts.error()));
    const auto token = sync_service::auth_token(*sync->auth()).value_or("");
    for (const auto& host : *hosts)
        if (auto st = co_await flush_host(sync, host, token); !st) co_return st;
    if (auto st = co_await drain_entity_queue(sync); !st) co_return st;
    if (auto notes = co_await sync_service::sync_notes(sync, token); !notes) co_return fail(notes.error().display());
    if (auto pulled = co_await sync_service::pull(sync, token); !pulled) co_return fail(pulled.error().display());
    co_return Status{};
}

}  // namespace orv::vault_coverage
