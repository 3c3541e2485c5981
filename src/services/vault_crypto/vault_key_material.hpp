// Password proofs against vault metadata and the new key material of a password change or reset. Pure
// steps: they touch no file and no shared state; the rotation and reset services run them on the blocking
// pool and persist what they give back. Every password handed in is zeroed before it is released.
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "services/vault_crypto/vault_crypto.hpp"
#include "services/vault_crypto/vault_meta.hpp"

namespace orv::vault {

// The key the password gives under the metadata, decided by verifier_v and format alone:
// (1, 0|1) check value under the format-1 key; (2, 2) unwrap of the data key; any other pair fails with
// "Unsupported cloud vault verifier version". A wrong password gives "Invalid password".
Result<VaultKey> prove_password(const VaultMeta& meta, std::string_view password);

// The format-1 verifier of a key: the check text sealed with `encrypt_v1`.
Result<std::string> make_check_value(const Key32& key);
// True when the verifier opens under the key to exactly the check text.
bool check_value_opens(std::string_view verifier, const Key32& key);

struct KeyMaterial {
    VaultMeta meta;
    VaultKey key;
};

}  // namespace orv::vault

namespace orv::vault_reset {

// A new generation's metadata and key: format 2 through `create_vault_meta`, format 1 with the fixed-salt
// key, a new vault id and a fresh check value.
Result<vault::KeyMaterial> make_key_material(std::string new_password, bool format2);

}  // namespace orv::vault_reset

namespace orv::vault_rotation {

// What a password change needs besides the server's request: the proven old key and the new generation.
struct TransitionKeys {
    std::string old_vault_id;
    vault::VaultMeta old_meta;
    vault::VaultKey old_key;
    vault::VaultMeta new_meta;
    vault::VaultKey new_key;
    std::optional<std::string> remembered_password;

    TransitionKeys(std::string old_vault_id, vault::VaultMeta old_meta, vault::VaultKey old_key,
                   vault::VaultMeta new_meta, vault::VaultKey new_key, std::optional<std::string> remembered);
    TransitionKeys(TransitionKeys&&) = default;
    TransitionKeys& operator=(TransitionKeys&&) = default;
    ~TransitionKeys();
};

// Checks, without writing, that every stored value can be re-sealed from the old key to the new one (the
// database's check-only pass); its error is returned unchanged.
using ResealCheck = std::function<Status(const vault::VaultKey& old_key, const vault::VaultKey& new_key)>;

// Proves the current password against the cloud metadata, requires the proven key to be the unlocked one
// ("Current local vault differs from cloud"), makes the new key material and runs the re-seal check.
// The new password is carried only when `carry_new_password` is set.
Result<TransitionKeys> prepare_transition_keys(vault::VaultMeta cloud_meta, std::string current_password,
                                               std::string new_password, vault::VaultKey unlocked, bool format2,
                                               bool carry_new_password, const ResealCheck& check_reseal);

}  // namespace orv::vault_rotation
