/*
 * Tests a password against vault metadata and builds the metadata and key of a new vault
 * generation. prepare_transition_keys joins the two: prove_password gets the old key from the
 * current password, make_key_material makes the new pair, and the caller's check sees both keys
 * before they move into TransitionKeys. A failing step ends the run with an error, and WipeOnExit
 * covers the passwords taken by value on each way out.
 */
#include "services/vault_crypto/vault_key_material.hpp"

#include "core/vault_text.hpp"

namespace orv::vault {

Result<std::string> make_check_value(const Key32& key) { return encrypt_v1(kCheckText, key); }

bool check_value_opens(std::string_view verifier, const Key32& key) {
    // Metadata made by the migration carries the sealed form with its prefix; ours carries the payload alone.
    if (verifier.starts_with(kVaultSealV1)) verifier.remove_prefix(kVaultSealV1.size());
    // Fails in two ways, both reported as false: the payload does not open under the key, or it
    // opens to some other text. The comparison is done before the wipe, which destroys the opened
    // text.
    auto opened = decrypt_v1(verifier, key);
    if (!opened) return false;
    const bool match = *opened == kCheckText;
    wipe(*opened);
    return match;
}

Result<VaultKey> prove_password(const VaultMeta& meta, std::string_view password) {
    if (meta.verifier_v >= 2 || meta.format >= 2) {
        // Mixed pairs such as (1, 2) or (2, 1) enter this branch and fail here, so they never fall
        // through to the format-1 check below.
        if (meta.verifier_v != 2 || meta.format != 2) return fail("Unsupported cloud vault verifier version");
        // Parameters outside what this program accepts are refused before any derivation: metadata from the
        // cloud must not make this device run a weaker or an unbounded one.
        if (meta.kdf && !check_kdf_params(*meta.kdf)) return fail("Unsupported cloud vault verifier version");
        // Metadata without kdf passes the guard above and is left to unwrap_data_key.
        return unwrap_data_key(password, meta);
    }
    if (meta.verifier_v != 1) return fail("Unsupported cloud vault verifier version");
    auto key = legacy_v1_key(password);
    if (!key) return fail(std::move(key.error()));
    // The derivation yields a key for a wrong password as well; only the check value tells the two
    // apart.
    if (!check_value_opens(meta.verifier, key->material())) return fail("Invalid password");
    return std::move(*key);
}

}  // namespace orv::vault

namespace orv::vault_reset {

Result<vault::KeyMaterial> make_key_material(std::string new_password, bool format2) {
    // Declared before the first return, so the early failures below wipe the password too. It
    // covers this function's own copy, not the caller's.
    vault::WipeOnExit wipe_password(new_password);
    if (format2) {
        auto made = vault::create_vault_meta(new_password);
        if (!made) return fail(std::move(made.error()));
        return vault::KeyMaterial{std::move(made->first), std::move(made->second)};
    }
    auto key = vault::legacy_v1_key(new_password);
    if (!key) return fail(std::move(key.error()));
    auto check = vault::make_check_value(key->material());
    if (!check) return fail(std::move(check.error()));
    vault::VaultMeta meta;
    meta.vault_id = vault::new_uuid_v4();
    meta.verifier = std::move(*check);
    // verifier_v 1 with format 1 is a pair prove_password accepts; kdf and wrapped_dek stay unset,
    // since the format-1 key comes from fixed parameters.
    meta.verifier_v = 1;
    meta.format = 1;
    return vault::KeyMaterial{std::move(meta), std::move(*key)};
}

}  // namespace orv::vault_reset

namespace orv::vault_rotation {

TransitionKeys::TransitionKeys(std::string old_vault_id_, vault::VaultMeta old_meta_, vault::VaultKey old_key_,
                               vault::VaultMeta new_meta_, vault::VaultKey new_key_,
                               std::optional<std::string> remembered)
    : old_vault_id(std::move(old_vault_id_)),
      old_meta(std::move(old_meta_)),
      old_key(std::move(old_key_)),
      new_meta(std::move(new_meta_)),
      new_key(std::move(new_key_)),
      remembered_password(std::move(remembered)) {}

// A moved-from optional still holds a string, so this also runs on what a move left behind in the
// source object.
TransitionKeys::~TransitionKeys() {
    if (remembered_password) vault::wipe(*remembered_password);
}

Result<TransitionKeys> prepare_transition_keys(vault::VaultMeta cloud_meta, std::string current_password,
                                               std::string new_password, vault::VaultKey unlocked, bool format2,
                                               bool carry_new_password, const ResealCheck& check_reseal) {
    vault::WipeOnExit wipe_current(current_password);
    vault::WipeOnExit wipe_new(new_password);

    auto proven = vault::prove_password(cloud_meta, current_password);
    if (!proven) return fail(std::move(proven.error()));
    // The password may be right for the cloud metadata and still give another vault's key. Going
    // on would prepare a re-seal from a key the local values were not sealed with.
    if (!proven->same_as(unlocked)) return fail("Current local vault differs from cloud");

    auto material = vault_reset::make_key_material(new_password, format2);
    if (!material) return fail(std::move(material.error()));

    // An empty function skips the check.
    if (check_reseal) {
        if (auto st = check_reseal(*proven, material->key); !st) return fail(std::move(st.error()));
    }

    std::optional<std::string> remembered;
    if (carry_new_password) remembered = new_password;
    // Copied before the return, because cloud_meta itself is moved in the same call and the order
    // in which arguments are evaluated is not fixed.
    std::string old_vault_id = cloud_meta.vault_id;
    return TransitionKeys(std::move(old_vault_id), std::move(cloud_meta), std::move(*proven), std::move(material->meta),
                          std::move(material->key), std::move(remembered));
}

}  // namespace orv::vault_rotation
