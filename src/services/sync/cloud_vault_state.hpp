// The cached cloud vault state of the signed-in account (`CloudVaultStatus`) and the in-memory records of a
// pending vault change that the sync gate looks at.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "services/vault_crypto/transition_record.hpp"
#include "services/vault_crypto/vault_meta.hpp"

namespace orv {

struct CloudVaultStatus {
    std::optional<vault::VaultMeta> cloud_vault_meta;
    // The local key is no longer the account's current generation: the user must enter the new password.
    bool requires_password = false;
    bool rotating = false;
    std::optional<std::string> label;
    std::optional<std::string> transition_kind;  // "rotation" or "reset"
    std::optional<std::string> account;
    std::vector<std::string> retired_vault_ids;
    // In memory only: the session the state was written in.
    std::optional<std::string> observed_session;

    bool operator==(const CloudVaultStatus&) const = default;

    // cloud_vault_meta, requires_password, rotating, label, transition_kind, account, retired_vault_ids.
    json::Ordered to_ordered() const;
    json::Value to_value() const;
};

// A vault password change under way on this device: the whole resumable record.
using PendingTransition = vault_rotation::Transition;

}  // namespace orv
