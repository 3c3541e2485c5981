// The remembered vault password in the system credential store.
#include "services/vault/keychain_service.hpp"

#include "filelog/log.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault_crypto/vault_bytes.hpp"
#include "services/vault_crypto/vault_key_material.hpp"

namespace orv {

using platform::SecretStoreError;

// A missing paths object and a missing account give the same error. The callers treat it
// differently: reading gives none, storing fails, deleting succeeds.
Result<KeychainService::Entry> KeychainService::entry() const {
    auto account = paths_ ? paths_->current_account_id() : std::nullopt;
    if (!account) return fail(std::string(kNoActiveUser));
    return Entry{std::string(kKeychainService), std::move(*account)};
}

// The return value cannot tell a missing entry from a failing store; only the log does. A missing
// entry is an ordinary state and logged as information, other failures as warnings.
std::optional<std::string> KeychainService::get_password() const {
    auto e = entry();
    if (!e) {
        log::info("[Keychain] get_password: no entry resolvable reason:{}", e.error());
        return std::nullopt;
    }
    auto got = store_->get(e->service, e->account);
    if (got) {
        log::info("[Keychain] get_password hit");
        return std::move(*got);
    }
    if (got.error().kind == SecretStoreError::Kind::NoEntry) {
        log::info("[Keychain] get_password miss");
    } else {
        log::warn("[Keychain] get_password failed error:{}", got.error().message);
    }
    return std::nullopt;
}

// Unlike deletion, storing without an account is an error, because the caller would otherwise
// believe the password had been kept.
Status KeychainService::set_password(std::string_view password) const {
    auto e = entry();
    if (!e) return fail(e.error());
    auto st = store_->set(e->service, e->account, password);
    if (!st) {
        log::warn("[Keychain] set_password failed error:{}", st.error().message);
        return fail(st.error().message);
    }
    log::info("[Keychain] set_password ok");
    return {};
}

Status KeychainService::delete_password() const {
    auto e = entry();
    if (!e) {
        log::info("[Keychain] delete_password: nothing to delete reason:{}", e.error());
        return {};
    }
    auto st = store_->remove(e->service, e->account);
    if (st) {
        log::info("[Keychain] delete_password ok");
        return {};
    }
    // Treating an absent entry as success makes deletion repeatable, so store_or_forget and
    // remember_or_forget can ask for it without checking first.
    if (st.error().kind == SecretStoreError::Kind::NoEntry) {
        log::info("[Keychain] delete_password miss (already gone)");
        return {};
    }
    log::warn("[Keychain] delete_password failed error:{}", st.error().message);
    return fail(st.error().message);
}

namespace keychain_service {

std::optional<std::string> remembered_password(const KeychainService& keychain) { return keychain.get_password(); }

// The store is asked for the password itself, so the copy is wiped before answering. False also
// covers a store that could not be read.
bool has_remembered_password(const KeychainService& keychain) {
    auto pw = keychain.get_password();
    if (!pw) return false;
    vault::wipe(*pw);
    return true;
}

Status remember_current_password(std::string password, const VaultService& vault, const KeychainService& keychain) {
    // The guard clears this function's own copy on each way out, refusals included. A locked vault
    // gives an error from the check below, not the "only the current" message.
    vault::WipeOnExit wipe_password(password);
    auto current = vault.is_current_password(password);
    if (!current) return fail(current.error());
    if (!*current) return fail("Only the current vault password can be remembered");
    return keychain.set_password(password);
}

Status store_or_forget(std::optional<std::string> password, const KeychainService& keychain) {
    // The empty case must leave before the guard, which dereferences the optional.
    if (!password) return keychain.delete_password();
    vault::WipeOnExit wipe_password(*password);
    return keychain.set_password(*password);
}

Status remember_or_forget(std::string password, bool remember, const KeychainService& keychain) {
    // The guard comes before the branch because the caller passes a password even when it is to be
    // forgotten.
    vault::WipeOnExit wipe_password(password);
    if (remember) return keychain.set_password(password);
    return keychain.delete_password();
}

}  // namespace keychain_service

// False means nothing was deleted: either no password could be read or it still proves this
// generation. An error arises only when a password failed the proof and its deletion failed too.
Result<bool> forget_dead_remembered_password(const vault::VaultMeta& meta, const KeychainService& keychain) {
    auto pw = keychain.get_password();
    if (!pw) return false;
    vault::WipeOnExit wipe_password(*pw);
    if (vault::prove_password(meta, *pw)) return false;
    if (auto st = keychain.delete_password(); !st) return fail(st.error());
    return true;
}

std::optional<std::string> remembered_password_if_current(const vault::VaultMeta& meta,
                                                          const KeychainService& keychain) {
    auto pw = keychain.get_password();
    if (!pw) return std::nullopt;
    if (vault::prove_password(meta, *pw)) return pw;
    // The wipe is done by hand on this path only. A guard as in the function above could clear the
    // very string being returned on success.
    vault::wipe(*pw);
    return std::nullopt;
}

}  // namespace orv
