// What every host, identity, group and snippet edit runs once its row is stored: the queue marker of an
// identity or group, the push of the one change, and the compare-and-change clean-ups after a successful
// push. Also the sealing of a host's command bodies before it is stored.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/records/records.hpp"
#include "services/sync_wire/sync_wire_action.hpp"

namespace orv {

class Database;
class VaultService;
struct AppState;

namespace registry {

inline constexpr std::string_view kLogTarget = "orvantix_terminal::commands::database";

// Sends a batch of actions with the session token; the sync service's push in the program.
using PushFn = std::function<rt::Task<Status>(std::vector<SyncAction>, std::string)>;

// The wire form of an identity: credentials as given, `extra` empty, no creation time.
WireIdentity wire_identity_from(const Identity& identity);

// Writes "coverage_entity_pending:<kind>:<id>" (after recording a local edit) for an identity or group
// action; does nothing for any other.
Status mark_entity_pending(Database& db, const SyncAction& action);

struct FollowUp {
    std::shared_ptr<Database> db;
    std::string token;
    PushFn push;
};

// The follow-up itself; never fails (every failure is logged and swallowed).
rt::Task<void> push_after_edit(FollowUp deps, SyncAction action, std::string label, std::optional<std::string> host_id,
                               bool is_delete);

}  // namespace registry

namespace commands::database {

// The follow-up with the program's services: the account's token and the sync service's push.
rt::Task<void> push_after_edit(std::shared_ptr<AppState> state, SyncAction action, std::string label,
                               std::optional<std::string> host_id, bool is_delete);

// The host with its command bodies sealed when the account's coverage asks for it; unchanged otherwise.
Result<Host> seal_host_commands(Database& db, const VaultService& vault, Host host);

}  // namespace commands::database
}  // namespace orv
