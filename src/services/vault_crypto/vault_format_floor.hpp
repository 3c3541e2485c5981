// The format floor: once this device accepted vault metadata of format 2 for an account, it never accepts
// an older format again. The floor is one byte "2" in a file beside the account's database; no file means 1.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "services/vault_crypto/vault_meta.hpp"

namespace orv::vault_format_floor {

inline constexpr std::string_view kDowngradeText = "The server offered an older vault format; refusing to downgrade";

// The two ways a check fails; the sync engine maps them onto its VaultDowngradeRejected and database-error
// kinds.
struct FloorError {
    enum class Kind { DowngradeRejected, Database };
    Kind kind;
    std::string detail;  // the database error's text (empty for a downgrade)

    // "The server offered an older vault format; refusing to downgrade" or "Database error: {}".
    std::string display() const;
};

// The floor file's path from the rotation transition path ("<db>.vault-transition" -> "<db>.vault-floor").
std::filesystem::path floor_path_from_transition(const std::filesystem::path& transition_path);
// The floor file beside a database file ("<db>" -> "<db>.vault-floor").
std::filesystem::path floor_path_for_database(const std::filesystem::path& db_path);

// 1 or 2; 1 when the file does not exist.
Result<std::uint32_t> read_floor(const std::filesystem::path& floor_file);

// The effective format of metadata: max(verifier_v, format), 1 when both are 0.
std::uint32_t effective_format(const vault::VaultMeta& meta);

// Refuses metadata older than the floor and gives the floor; writes nothing. Metadata nobody has proven with
// the password yet (a pull answer, a probe, a cloud copy before the unlock) is only checked: a newer format in
// an answer may be forged, and a floor raised from it would refuse the account's real vault for good.
std::expected<std::uint32_t, FloorError> check_floor(const std::filesystem::path& floor_file,
                                                     const vault::VaultMeta& meta);

// Refuses metadata older than the floor; raises the floor to 2 (temp file + rename) when the metadata is of
// format 2 or above. Only for metadata this device has proven with the password, or made itself.
std::expected<void, FloorError> check_and_raise(const std::filesystem::path& floor_file, const vault::VaultMeta& meta);

// check_and_raise with the error as its display text.
Status check_meta_at(const std::filesystem::path& floor_file, const vault::VaultMeta& meta);
// check_floor with the error as its display text.
Status check_unproven_at(const std::filesystem::path& floor_file, const vault::VaultMeta& meta);

}  // namespace orv::vault_format_floor
