// The pending browser-approved vault reset of this program run: the one request record and the slot that
// holds it beside the sync service. Nothing of a request is written to disk; the slot's occupancy is
// mirrored into the sync service, whose gate holds sync work back while a reset is pending.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "services/vault_crypto/vault_crypto.hpp"
#include "services/vault_crypto/vault_meta.hpp"

namespace orv {

class AuthService;
class SyncService;

namespace vault_reset {

inline constexpr std::string_view kLogTarget = "orvantix_terminal::services::vault_reset";
inline constexpr std::string_view kAccountChanged = "Account changed during reset";
inline constexpr std::string_view kOperationInProgress = "Vault reset operation in progress";
inline constexpr std::string_view kResetRejected = "VAULT_RESET_REJECTED";
inline constexpr std::string_view kResetStarted = "Reset started; retry to reconcile";

struct PendingVaultReset {
    vault::VaultMeta meta;
    std::string secret;
    std::string request_id;  // empty on the legacy path
    std::optional<std::string> account_id;
    std::optional<std::string> session_id;
    vault::VaultKey key;
    std::optional<std::string> grant;
    std::uint32_t timeout_minutes = 0;
    bool legacy = false;
    // Set once the completion began on the server; from then on the request cannot be cancelled.
    bool started = false;

    PendingVaultReset(vault::VaultMeta meta, std::string secret, vault::VaultKey key, std::uint32_t timeout_minutes);
    PendingVaultReset(const PendingVaultReset&) = default;
    PendingVaultReset(PendingVaultReset&&) = default;
    PendingVaultReset& operator=(const PendingVaultReset&) = default;
    PendingVaultReset& operator=(PendingVaultReset&&) = default;
    ~PendingVaultReset();
};

// The time limits of the reset calls; tests shorten them.
struct ResetTimings {
    // The server cancellation, retries included.
    std::chrono::milliseconds cancel_limit{3000};
    // The first wait between attempts of a retried rotation-endpoint call; doubled for each further one.
    std::chrono::milliseconds retry_base{1000};
};

// The active reset slot. Every method holds the slot's lock only for its own short step.
class ResetState {
public:
    explicit ResetState(std::shared_ptr<SyncService> sync, ResetTimings timings = {});

    const std::shared_ptr<SyncService>& sync() const { return sync_; }
    const ResetTimings& timings() const { return timings_; }

    bool occupied() const;
    // A copy of the held record, or none.
    std::optional<PendingVaultReset> copy() const;
    // Puts the record in, replacing whatever is there.
    void store(PendingVaultReset record);
    // Replaces the held record only while it is the request `request_id`; false when it is gone or another.
    bool replace_if_current(const std::string& request_id, PendingVaultReset record);
    void clear();
    // Takes the record out unless its completion has started ("Reset started; retry to reconcile", kept);
    // none when the slot is empty.
    Result<std::optional<PendingVaultReset>> take_unless_started();

private:
    void set_locked(std::optional<PendingVaultReset> record);

    std::shared_ptr<SyncService> sync_;
    ResetTimings timings_;
    mutable std::mutex m_;
    std::optional<PendingVaultReset> slot_;
};

// The signed-in account is still the one that made the request: the account ids must match; only when the
// request knew no account must the session match instead. "Account changed during reset" otherwise.
Status check_same_account(const AuthService& auth, const PendingVaultReset& record);

}  // namespace vault_reset
}  // namespace orv
