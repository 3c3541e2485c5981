/*
 * Turns a sync failure into the forms its readers need: a sentence for display, a small number
 * that one generation probe can share with the callers behind it, and a code name for logs. The
 * code name is looked up through the number, so the number switch, the name table and from_shared
 * have to stay in step. An error rebuilt from a shared outcome may keep its finished text and
 * number in place of its first kind. The reader of a reply's status number stands apart from the
 * error type.
 */
#include "services/sync/sync_error.hpp"
#include "services/sync/sync_request.hpp"

#include <fmt/format.h>

#include <iterator>

namespace orv {

// Matches on wording, so a change to the VaultLocked sentence in display() must be made here too.
// The second cause arrives inside another text, as in "Database error: file is not a database".
bool sync_error_waits_for_key(std::string_view display) {
    for (std::string_view cause : {"Vault is locked", "file is not a database"})
        if (display.find(cause) != std::string_view::npos) return true;
    return false;
}

std::string SyncError::display() const {
    using K = Kind;
    switch (kind) {
        case K::CoverageChanged:
            return "Vault command coverage changed; preserve local edits and refresh before retrying";
        case K::VaultResetApprovalRequired:
            return "This reset needs approval in your browser — update OrvTerminal";
        case K::VaultDowngradeRejected:
            return "The server offered an older vault format; refusing to downgrade";
        case K::VaultRotated:
            return "Vault password changed elsewhere — enter the new password";
        case K::ClientUpgradeRequired:
            return "This account's vault needs a newer OrvTerminal — update to keep syncing";
        case K::VaultRotating:
            return "Vault password change in progress — retry later";
        case K::AuthFailed:
            return fmt::format("Authentication failed: {}", text);
        case K::Database:
            return fmt::format("Database error: {}", text);
        case K::InvalidRequest:
            return fmt::format("Invalid request: {}", text);
        case K::Validation:
            return fmt::format("Rejected by server validation: {}", text);
        case K::ServerError:
            return fmt::format("Server error: {}", text);
        case K::NetworkError:
            return fmt::format("Network error: {}", text);
        case K::VaultLocked:
            return "Vault is locked - cannot sync sensitive data";
        case K::LimitExceeded:
            return "Entity limit exceeded";
        case K::Serialization:
            return fmt::format("Serialization error: {}", text);
        case K::VaultMismatch:
            return "Local vault does not match cloud vault — open Settings → Sync to resolve";
        case K::VaultNotReady:
            return fmt::format("Vault is not ready for sync ({}) — lock and unlock the vault to repair", text);
        // The text was finished by display() before it was shared; a prefix here would give
        // "Network error: Network error: ...".
        case K::Replayed:
            return text;
    }
    return text;
}

// These numbers are not the enumerators' own values: Database is enumerator 7 but has number 8,
// which it shares with ServerError.
std::uint8_t SyncError::probe_kind() const {
    using K = Kind;
    switch (kind) {
        case K::CoverageChanged:
            return 0;
        case K::VaultResetApprovalRequired:
            return 1;
        case K::VaultDowngradeRejected:
            return 2;
        case K::VaultRotated:
            return 3;
        case K::ClientUpgradeRequired:
            return 4;
        case K::VaultRotating:
            return 5;
        case K::AuthFailed:
            return 6;
        case K::InvalidRequest:
        case K::Validation:
        case K::Serialization:
            return 7;
        case K::Database:
        case K::ServerError:
            return 8;
        case K::NetworkError:
            return 9;
        case K::VaultLocked:
        case K::VaultNotReady:
            return 10;
        case K::LimitExceeded:
            return 11;
        case K::VaultMismatch:
            return 12;
        case K::Replayed:
            return replay_kind;
    }
    return 8;
}

std::string_view SyncError::code_name() const {
    // In kind-number order (see probe_kind).
    static constexpr std::string_view kNames[] = {
        "CoverageChanged",
        "VaultResetApprovalRequired",
        "VaultDowngradeRejected",
        "VaultRotated",
        "ClientUpgradeRequired",
        "VaultRotating",
        "AuthFailed",
        "InvalidRequest",
        "ServerError",
        "NetworkError",
        "VaultLocked",
        "LimitExceeded",
        "VaultMismatch",
    };
    // A replayed number can be any byte, so it is checked against the table; 13 and above read as
    // "ServerError".
    const auto n = probe_kind();
    return n < std::size(kNames) ? kNames[n] : kNames[8];
}

// Numbers 3 to 5 come back as real kinds, so code that compares `kind` still recognises them, and
// their fixed sentences make the text needless. Number 9 becomes Replayed, yet still displays its
// text and logs as "NetworkError".
SyncError SyncError::from_shared(std::uint8_t kind, std::string text) {
    if (kind == 3) return of(Kind::VaultRotated);
    if (kind == 4) return of(Kind::ClientUpgradeRequired);
    if (kind == 5) return of(Kind::VaultRotating);
    return SyncError{Kind::Replayed, std::move(text), kind};
}

// Declared with the sync request (sync_request.hpp); kept here, apart from the request, for its readers.
namespace sync_service {

std::optional<std::int64_t> reply_status(const std::optional<json::Value>& body) {
    if (!body || !body->is_object()) return std::nullopt;
    auto it = body->find("status");
    if (it == body->end()) return std::nullopt;
    if (it->is_number_integer() && !it->is_number_unsigned()) return it->get<std::int64_t>();
    // A larger unsigned value would not fit the signed result, so 9223372036854775808 gives none,
    // as a fraction or a string does.
    if (it->is_number_unsigned() && it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
        return static_cast<std::int64_t>(it->get<std::uint64_t>());
    return std::nullopt;
}

}  // namespace sync_service

}  // namespace orv
