#include "services/sync/sync_service.hpp"

#include <fmt/format.h>

#include "filelog/log.hpp"
#include "services/store/database.hpp"
#include "services/vault_crypto/vault_bytes.hpp"

namespace orv {

namespace {

template <typename T>
json::Ordered or_null(const std::optional<T>& v) {
    return v ? json::Ordered(*v) : json::Ordered(nullptr);
}

bool valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '/' ||
                  c == ':' || c == '_';
        if (!ok) return false;
    }
    return true;
}

}  // namespace

json::Ordered SyncState::to_ordered() const {
    json::Ordered o = json::Ordered::object();
    o["enabled"] = enabled;
    o["syncing"] = syncing;
    o["last_pull_at"] = or_null(last_pull_at);
    o["last_push_at"] = or_null(last_push_at);
    o["cloud_mtime_host"] = cloud_mtime_host;
    o["cloud_mtime_identity"] = cloud_mtime_identity;
    o["cloud_mtime_group"] = cloud_mtime_group;
    o["cloud_mtime_snippet"] = cloud_mtime_snippet;
    o["cloud_mtime_settings"] = cloud_mtime_settings;
    o["pending_count"] = pending_count;
    o["pending_settings_push"] = pending_settings_push;
    o["error"] = or_null(error);
    return o;
}

std::string PushMtimes::debug() const {
    return fmt::format("PushMtimes {{ host: {}, identity: {}, group: {}, snippet: {}, settings: {} }}", host, identity,
                       group, snippet, settings);
}

json::Ordered CloudVaultStatus::to_ordered() const {
    json::Ordered o = json::Ordered::object();
    o["cloud_vault_meta"] = cloud_vault_meta ? cloud_vault_meta->to_ordered() : json::Ordered(nullptr);
    o["requires_password"] = requires_password;
    o["rotating"] = rotating;
    o["label"] = or_null(label);
    o["transition_kind"] = or_null(transition_kind);
    o["account"] = or_null(account);
    o["retired_vault_ids"] = retired_vault_ids;
    return o;
}

json::Value CloudVaultStatus::to_value() const { return json::Value::parse(json::compact(to_ordered())); }

SyncService::SyncService(std::string base_url, std::shared_ptr<HttpClient> http, std::shared_ptr<Database> db,
                         std::shared_ptr<VaultService> vault, std::shared_ptr<AuthService> auth, std::string device_id)
    : client_id_(vault::new_uuid_v4()),
      base_url_(std::move(base_url)),
      http_(std::move(http)),
      db_(std::move(db)),
      vault_(std::move(vault)),
      auth_(std::move(auth)),
      device_id_(std::move(device_id)) {}

rt::Task<void> SyncService::reset_for_sign_out() {
    update_state([](SyncState& s) { s = SyncState{}; });
    // A change held for the account that signed out would shut the next account's sync gate until a restart;
    // its file stays beside that account's database for its next unlock.
    set_rotation_transition(std::nullopt);
    co_return;
}

SyncState SyncService::state() const {
    std::lock_guard l(state_m_);
    return state_;
}

CloudVaultStatus SyncService::cloud_state_raw() const {
    std::lock_guard l(cloud_m_);
    return cloud_state_;
}

void SyncService::replace_cloud_state(CloudVaultStatus status) {
    std::lock_guard l(cloud_m_);
    cloud_state_ = std::move(status);
}

std::optional<PendingTransition> SyncService::rotation_transition() const {
    std::lock_guard l(pending_m_);
    return transition_;
}

void SyncService::set_rotation_transition(std::optional<PendingTransition> t) {
    std::lock_guard l(pending_m_);
    transition_ = std::move(t);
}

bool SyncService::reset_requested() const {
    std::lock_guard l(pending_m_);
    return reset_requested_;
}

void SyncService::set_reset_requested(bool requested) {
    std::lock_guard l(pending_m_);
    reset_requested_ = requested;
}

std::map<std::string, std::uint32_t> SyncService::rejected_host_pushes() const {
    std::lock_guard l(rejected_m_);
    return rejected_;
}

std::optional<ProbeOutcome> SyncService::probe_outcome() const {
    std::lock_guard l(probe_m_);
    return probe_outcome_;
}

void SyncService::set_probe_outcome(ProbeOutcome outcome) {
    std::lock_guard l(probe_m_);
    probe_outcome_ = std::move(outcome);
}

std::uint64_t SyncService::record_ticket(std::uint64_t ticket) {
    auto seen = generation_seen.load();
    while (seen < ticket && !generation_seen.compare_exchange_weak(seen, ticket)) {}
    return seen;
}

namespace sync_service {

SyncState get_state(const SyncService& sync) { return sync.state(); }

void set_enabled(SyncService& sync, bool enabled) {
    sync.update_state([enabled](SyncState& s) { s.enabled = enabled; });
}

rt::Task<void> set_settings_push_pending(std::shared_ptr<SyncService> sync, bool pending) {
    if (pending) {
        auto db = sync->db();
        auto job = [db]() -> Status {
            if (!db) return fail("no database");
            if (auto st = db->note_local_edit(); !st) return st;
            return db->set_setting("coverage_settings_pending", "true");
        };
        auto st = co_await rt::spawn_blocking(std::move(job));
        if (!st) log::at(log::Level::Warn, kLogTarget, "[Coverage] Settings readiness update deferred");
    }
    sync->update_state([pending](SyncState& s) {
        if (s.pending_settings_push == pending) return;
        log::at(log::Level::Info, kLogTarget, "[Sync] pending_settings_push from:{} to:{}", s.pending_settings_push,
                pending);
        s.pending_settings_push = pending;
    });
}

json::Value settings_changed_payload(const std::map<std::string, std::string>& settings) {
    json::Value payload = json::Value::object();
    for (const auto& [key, value] : settings) payload[key] = value;
    return payload;
}

void emit_logged(SyncService& sync, std::string_view event, const json::Value& payload) {
    auto events = sync.app_handle().get();
    if (!events) return;
    if (!valid_event_name(event)) {
        log::at(log::Level::Warn, kLogTarget, "[Sync] emit {} failed error:{}", event, "invalid event name");
        return;
    }
    events->emit(event, payload);
}

}  // namespace sync_service
}  // namespace orv
