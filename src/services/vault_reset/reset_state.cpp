#include "services/vault_reset/reset_state.hpp"

#include "services/auth/auth_service.hpp"
#include "services/sync/sync_service.hpp"
#include "services/vault_crypto/vault_bytes.hpp"

namespace orv::vault_reset {

PendingVaultReset::PendingVaultReset(vault::VaultMeta meta, std::string secret, vault::VaultKey key,
                                     std::uint32_t timeout_minutes)
    : meta(std::move(meta)), secret(std::move(secret)), key(std::move(key)), timeout_minutes(timeout_minutes) {}

PendingVaultReset::~PendingVaultReset() {
    vault::wipe(secret);
    if (grant) vault::wipe(*grant);
}

ResetState::ResetState(std::shared_ptr<SyncService> sync, ResetTimings timings)
    : sync_(std::move(sync)), timings_(timings) {}

void ResetState::set_locked(std::optional<PendingVaultReset> record) {
    slot_ = std::move(record);
    sync_->set_reset_requested(slot_.has_value());
}

bool ResetState::occupied() const {
    std::lock_guard l(m_);
    return slot_.has_value();
}

std::optional<PendingVaultReset> ResetState::copy() const {
    std::lock_guard l(m_);
    return slot_;
}

void ResetState::store(PendingVaultReset record) {
    std::lock_guard l(m_);
    set_locked(std::move(record));
}

bool ResetState::replace_if_current(const std::string& request_id, PendingVaultReset record) {
    std::lock_guard l(m_);
    if (!slot_ || slot_->request_id != request_id) return false;
    set_locked(std::move(record));
    return true;
}

void ResetState::clear() {
    std::lock_guard l(m_);
    set_locked(std::nullopt);
}

Result<std::optional<PendingVaultReset>> ResetState::take_unless_started() {
    std::lock_guard l(m_);
    if (!slot_) return std::optional<PendingVaultReset>();
    if (slot_->started) return fail(std::string(kResetStarted));
    auto taken = std::move(slot_);
    set_locked(std::nullopt);
    return taken;
}

Status check_same_account(const AuthService& auth, const PendingVaultReset& record) {
    const auto account = auth.tarsel_id();
    const bool same =
        record.account_id ? account == record.account_id : !account && auth.session_id() == record.session_id;
    if (!same) return fail(std::string(kAccountChanged));
    return {};
}

}  // namespace orv::vault_reset
