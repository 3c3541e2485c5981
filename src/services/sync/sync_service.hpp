// The sync engine's one service object: the sync state the front end reads, the cached cloud vault state,
// the locks that order sync work, the generation counters and the event channel. Every field is either
// behind its own lock or atomic; no lock of the state is held across network, database or event work.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/once_cell.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "services/sync/cloud_vault_state.hpp"
#include "services/sync/sync_error.hpp"
#include "services/vault/keychain_service.hpp"

namespace orv {

class Database;
class VaultService;
class AuthService;
class HttpClient;

// What the sync engine reports to the front end.
struct SyncState {
    bool enabled = false;
    bool syncing = false;
    std::optional<std::uint64_t> last_pull_at;
    std::optional<std::uint64_t> last_push_at;
    std::uint64_t cloud_mtime_host = 0;
    std::uint64_t cloud_mtime_identity = 0;
    std::uint64_t cloud_mtime_group = 0;
    std::uint64_t cloud_mtime_snippet = 0;
    std::uint64_t cloud_mtime_settings = 0;
    std::uint64_t pending_count = 0;
    bool pending_settings_push = false;
    std::optional<std::string> error;

    bool operator==(const SyncState&) const = default;
    // The keys in the order above.
    json::Ordered to_ordered() const;
};

// The modification times a push answer reports, 0 where it reports none.
struct PushMtimes {
    std::uint64_t host = 0;
    std::uint64_t identity = 0;
    std::uint64_t group = 0;
    std::uint64_t snippet = 0;
    std::uint64_t settings = 0;

    bool operator==(const PushMtimes&) const = default;
    // "PushMtimes { host: 1, identity: 0, group: 0, snippet: 0, settings: 0 }".
    std::string debug() const;
};

// The last published generation probe: success, or an error's display text and kind number.
struct ProbeOutcome {
    bool ok = true;
    std::string text;
    std::uint8_t kind = 0;
};

class SyncService {
public:
    SyncService(std::string base_url, std::shared_ptr<HttpClient> http, std::shared_ptr<Database> db,
                std::shared_ptr<VaultService> vault, std::shared_ptr<AuthService> auth, std::string device_id);

    const std::string& client_id() const { return client_id_; }
    const std::string& base_url() const { return base_url_; }
    const std::string& device_id() const { return device_id_; }
    const std::shared_ptr<HttpClient>& http() const { return http_; }
    const std::shared_ptr<Database>& db() const { return db_; }
    const std::shared_ptr<VaultService>& vault() const { return vault_; }
    const std::shared_ptr<AuthService>& auth() const { return auth_; }

    OnceCell<KeychainService>& keychain() { return keychain_; }
    // The channel to the front end; events are dropped until it is attached.
    OnceCell<EventEmitter>& app_handle() { return app_handle_; }

    // Back to the initial sync state after a sign-out.
    rt::Task<void> reset_for_sign_out();

    // Held by a vault key rotation and by the edits that must not interleave with one; waiting never fails.
    rt::AsyncMutex& rotation_gate() { return rotation_gate_; }
    // One permit, held by a running coverage operation.
    rt::Semaphore& coverage_permit() { return coverage_permit_; }
    // One whole sync operation at a time.
    rt::AsyncMutex& sync_lock() { return sync_lock_; }
    rt::AsyncMutex& probe_lock() { return probe_lock_; }

    // ---- the sync state ----
    SyncState state() const;
    // Runs f(SyncState&) under the state lock; f only reads and assigns fields.
    template <typename F>
    void update_state(F&& f) {
        std::lock_guard l(state_m_);
        f(state_);
    }

    // ---- the cached cloud vault state (read it through the snapshot, which checks the account) ----
    CloudVaultStatus cloud_state_raw() const;
    void replace_cloud_state(CloudVaultStatus status);

    // ---- pending vault changes ----
    std::optional<PendingTransition> rotation_transition() const;
    void set_rotation_transition(std::optional<PendingTransition> t);
    bool reset_requested() const;
    void set_reset_requested(bool requested);
    std::atomic<bool> reset_in_progress{false};

    // ---- validation rejections per host id ----
    std::map<std::string, std::uint32_t> rejected_host_pushes() const;
    template <typename F>
    void update_rejected_host_pushes(F&& f) {
        std::lock_guard l(rejected_m_);
        f(rejected_);
    }

    // ---- the generation probe ----
    std::atomic<std::uint64_t> probe_epoch{0};
    std::optional<ProbeOutcome> probe_outcome() const;
    void set_probe_outcome(ProbeOutcome outcome);

    // ---- answer ordering ----
    std::atomic<std::uint64_t> generation_ticket{0};
    std::atomic<std::uint64_t> generation_seen{0};
    // The value before an increment, plus 1.
    std::uint64_t take_ticket() { return generation_ticket.fetch_add(1) + 1; }
    // Raises generation_seen to `ticket`; returns the value found before.
    std::uint64_t record_ticket(std::uint64_t ticket);

    // ---- requests that change the account (pushes, note edits): how many were sent, how many are out ----
    // A generation probe's answer stands in for the pull right after it only while no such request overlapped.
    std::atomic<std::uint64_t> writes_sent{0};
    std::atomic<std::uint64_t> writes_out{0};

private:
    std::string client_id_;
    std::string base_url_;
    std::shared_ptr<HttpClient> http_;
    std::shared_ptr<Database> db_;
    std::shared_ptr<VaultService> vault_;
    std::shared_ptr<AuthService> auth_;
    std::string device_id_;
    OnceCell<KeychainService> keychain_;
    OnceCell<EventEmitter> app_handle_;

    mutable std::mutex state_m_;
    SyncState state_;
    mutable std::mutex cloud_m_;
    CloudVaultStatus cloud_state_;
    mutable std::mutex pending_m_;
    std::optional<PendingTransition> transition_;
    bool reset_requested_ = false;
    mutable std::mutex rejected_m_;
    std::map<std::string, std::uint32_t> rejected_;
    mutable std::mutex probe_m_;
    std::optional<ProbeOutcome> probe_outcome_;

    rt::AsyncMutex rotation_gate_;
    rt::Semaphore coverage_permit_{1};
    rt::AsyncMutex sync_lock_;
    rt::AsyncMutex probe_lock_;
};

namespace sync_service {

inline constexpr std::string_view kLogTarget = "orvantix_terminal::services::sync_service";

SyncState get_state(const SyncService& sync);
void set_enabled(SyncService& sync, bool enabled);
// Marks a settings change the front end holds (a database note of the edit first); never fails.
rt::Task<void> set_settings_push_pending(std::shared_ptr<SyncService> sync, bool pending);
// Sends one event to the front end; dropped while no channel is attached; a failed emission is logged.
void emit_logged(SyncService& sync, std::string_view event, const json::Value& payload);
// The payload of "settings:changed": the user settings as one object of key to value.
json::Value settings_changed_payload(const std::map<std::string, std::string>& settings);

}  // namespace sync_service
}  // namespace orv
