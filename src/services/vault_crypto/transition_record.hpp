// The resumable state of a vault password change started on this device, and the file beside the database
// that keeps it across a crash or a quit. The file holds the change sealed twice: the whole record under the
// new generation's database key, and the little that a holder of the old password needs (enough to withdraw
// the request) under the old generation's database key. Nothing in it is readable without one of the two.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/result.hpp"
#include "services/vault_crypto/vault_crypto.hpp"
#include "services/vault_crypto/vault_meta.hpp"

namespace orv::vault_rotation {

inline constexpr std::string_view kRotationLogTarget = "orvantix_terminal::services::vault_rotation";
inline constexpr std::string_view kEnterNewPassword = "Enter the new vault password to recover this password change";

struct Transition {
    std::optional<std::string> account;
    vault::VaultKey old_key = vault::VaultKey::format1(vault::Key32{});
    vault::VaultKey new_key = vault::VaultKey::format1(vault::Key32{});
    std::optional<vault::VaultMeta> old_meta;
    vault::VaultMeta meta;
    std::string old_vault_id;
    std::string request_id;
    std::optional<std::string> rotation_id;
    std::string secret;
    bool committing = false;
    std::optional<std::string> remembered_password;

    Transition() = default;
    Transition(const Transition&) = default;
    Transition(Transition&&) = default;
    Transition& operator=(const Transition&) = default;
    Transition& operator=(Transition&&) = default;
    // The secret and the remembered password are zeroed; the keys zero themselves.
    ~Transition();

    // Compact JSON in declaration order, absent values as null.
    std::string encode() const;
    static Result<Transition> decode(std::string_view text);
    static json::Read<Transition> read(const json::Node& n, const json::ReadCtx& ctx);
};

// What the old password opens of a persisted change.
struct OldRecovery {
    std::optional<std::string> account;
    std::string request_id;
    std::optional<std::string> rotation_id;
    std::string secret;
    bool committing = false;

    ~OldRecovery();
    OldRecovery() = default;
    OldRecovery(const OldRecovery&) = default;
    OldRecovery(OldRecovery&&) = default;
    OldRecovery& operator=(const OldRecovery&) = default;
    OldRecovery& operator=(OldRecovery&&) = default;

    static Result<OldRecovery> decode(std::string_view text);
};

// The whole content of the transition file.
struct SealedTransition {
    std::string old_half;
    std::string new_half;
    std::optional<vault::VaultMeta> old_meta;
    std::optional<vault::VaultMeta> new_meta;

    // {"old":..,"new":..,"old_meta":..|null,"new_meta":..|null}
    std::string encode() const;
    static Result<SealedTransition> decode(std::string_view text);
};

// The old half's plaintext: the six keys in byte order; never a key of the vault.
std::string old_half_plaintext(const Transition& t);

// Seals both halves and replaces the file at `path` whole (private, through a temporary sibling and a
// rename). "Invalid transition path" without a parent folder; "Encryption failed: ..." when sealing fails.
Status persist_transition(const Transition& t, const std::filesystem::path& path);

// None when the file does not exist.
Result<std::optional<SealedTransition>> read_sealed_transition(const std::filesystem::path& path);
// The whole change for the new password; none without a file. The old password gives kEnterNewPassword,
// any other password "Invalid password" (or the legacy opener's error).
Result<std::optional<Transition>> open_transition_record(const std::filesystem::path& path, std::string_view password);
// The old half for the old password; none without a file or when the password opens the whole change.
Result<std::optional<OldRecovery>> open_old_recovery(const std::filesystem::path& path, std::string_view password);
// As `open_transition_record`; a record without a request id (a local re-key's) must also prove the password
// against its own metadata. The password is zeroed before it is released.
Result<std::optional<Transition>> open_transition_for_recovery(std::filesystem::path path, std::string password);

}  // namespace orv::vault_rotation
