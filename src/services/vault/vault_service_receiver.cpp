// A device that did not make a password change catches up with it: the new password is proven against the
// account's metadata and the local database moves from the old key (held aside by the soft lock, or given by
// the old password) to the new one. A committing record beside the database covers the re-key, so that an
// interruption is finished by the next unlock with the new password.
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "services/store/database.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault/vault_service_internal.hpp"
#include "services/vault_crypto/transition_record.hpp"
#include "services/vault_crypto/vault_key_material.hpp"

namespace orv {

using vault_service::detail::database_key;

namespace {

constexpr std::string_view kOldDidNotOpen =
    "Old password did not open this device; retry or leave it empty to restore from cloud";

}  // namespace

std::optional<std::filesystem::path> VaultService::transition_file_path() const {
    auto path = db_->path();
    if (path.empty()) return std::nullopt;
    return std::filesystem::path(path + ".vault-transition");
}

Result<bool> VaultService::receiver_rekey(const vault::VaultMeta& cloud_meta, std::string new_password,
                                          std::optional<std::string> old_password, std::optional<std::string> account) {
    vault::WipeOnExit wipe_new(new_password);
    struct WipeOld {
        std::optional<std::string>& pw;
        ~WipeOld() {
            if (pw) vault::wipe(*pw);
        }
    } wipe_old{old_password};
    std::lock_guard op(op_mutex_);
    auto new_key = vault::prove_password(cloud_meta, new_password);
    if (!new_key) return fail(std::move(new_key.error()));
    {
        auto new_db_key = database_key(*new_key);
        if (apply_db_key(*db_, new_db_key.bytes)) {
            if (auto st = rekey_database(*new_key, *new_key, cloud_meta); !st) return fail(st.error());
            return true;
        }
    }
    auto own_config = read_meta_file();
    std::optional<vault::VaultMeta> own_meta = own_config ? vault::VaultMeta::from_config(*own_config) : std::nullopt;
    auto retained = retained_key();
    if (!retained) return fail(std::move(retained.error()));
    std::optional<vault::VaultKey> old_key = std::move(*retained);
    if (!old_key && old_password) {
        auto derived = key_for_password(*old_password);
        if (!derived) return fail(std::move(derived.error()));
        old_key = std::move(*derived);
    }
    if (!old_key) return false;
    {
        auto old_db_key = database_key(*old_key);
        if (!apply_db_key(*db_, old_db_key.bytes)) return fail(std::string(kOldDidNotOpen));
    }

    vault_rotation::Transition t;
    t.meta = cloud_meta;
    t.old_vault_id = vault_id().value_or("");
    t.account = std::move(account);
    t.old_key = *old_key;
    t.new_key = *new_key;
    t.old_meta = own_meta;
    t.committing = true;
    auto path = transition_file_path();
    if (!path) return fail("Database path lock poisoned");
    if (auto st = vault_rotation::persist_transition(t, *path); !st) return fail(st.error());
    if (auto st = rekey_database(*old_key, std::move(*new_key), cloud_meta); !st) return fail(st.error());
    if (std::remove(path->c_str()) != 0 && errno != ENOENT) return fail(std::string(std::strerror(errno)));
    return true;
}

}  // namespace orv
