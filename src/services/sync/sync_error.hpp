// The error of every sync call: one kind per way a sync can fail, each with its fixed display text. Commands
// and logs use the display text; the generation probe shares outcomes between callers by kind number.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace orv {

struct SyncError {
    enum class Kind : std::uint8_t {
        CoverageChanged,
        VaultResetApprovalRequired,
        VaultDowngradeRejected,
        VaultRotated,
        ClientUpgradeRequired,
        VaultRotating,
        AuthFailed,
        Database,
        InvalidRequest,
        Validation,
        ServerError,
        NetworkError,
        VaultLocked,
        LimitExceeded,
        Serialization,
        VaultMismatch,
        VaultNotReady,
        Replayed,
    };

    Kind kind = Kind::ServerError;
    std::string text;              // the variant's own text, for the kinds that carry one
    std::uint8_t replay_kind = 0;  // Replayed only: the kind number of the shared outcome

    static SyncError of(Kind kind, std::string text = {}) { return SyncError{kind, std::move(text), 0}; }

    std::string display() const;
    // The code name that log lines carry ("NetworkError", "ServerError" ...): several kinds share one, and a
    // shared probe outcome carries its own.
    std::string_view code_name() const;
    // The kind number a shared probe outcome carries (see the probe).
    std::uint8_t probe_kind() const;
    // The error a waiting probe caller receives for a shared outcome of that kind and text.
    static SyncError from_shared(std::uint8_t kind, std::string text);
};

template <typename T>
using SyncResult = std::expected<T, SyncError>;
using SyncStatus = std::expected<void, SyncError>;

// Whether a sync error's display text (as the sync state keeps it) names the locked vault as its cause: the
// vault check of a push, a sync of sealed data, or the database under the vault's key.
bool sync_error_waits_for_key(std::string_view display);

inline std::unexpected<SyncError> sync_fail(SyncError::Kind kind, std::string text = {}) {
    return std::unexpected(SyncError::of(kind, std::move(text)));
}

}  // namespace orv
