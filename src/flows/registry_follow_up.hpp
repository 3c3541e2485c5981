// What every host, identity, group and snippet edit runs once its row is stored: the queue marker of an
// identity or group, the push of the one change, and the compare-and-change clean-ups after a successful
// push. Also the sealing of a host's command bodies before it is stored.
#pragma once

#include <chrono>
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
    // Whether the account of the edit is still the signed-in one; a follow-up that runs later is dropped
    // when it is not (the change then stays pending). Unset: always.
    std::function<bool()> still_current;
};

// What the push's clean-ups compare with, taken when the edit is stored: the queue marker as written, the
// host row as stored, a snippet's pending copy.
struct PreparedPush {
    SyncAction action;
    std::string label;
    std::optional<std::pair<std::string, std::string>> marker;
    std::optional<Host> snapshot;
    std::optional<std::pair<std::string, std::optional<json::Value>>> snippet_ack;
};

// The steps before the push: writes the queue marker of an identity or group and takes the snapshots. None
// when the marker could not be written (logged; nothing is pushed then).
std::optional<PreparedPush> prepare_push(Database& db, SyncAction action, std::string label,
                                         const std::optional<std::string>& host_id, bool is_delete);
// The push and, once it succeeded, the compare-and-change clean-ups; never fails (failures are logged).
rt::Task<void> push_prepared(FollowUp deps, PreparedPush prepared);

// The follow-up itself, start to end; never fails (every failure is logged and swallowed).
rt::Task<void> push_after_edit(FollowUp deps, SyncAction action, std::string label, std::optional<std::string> host_id,
                               bool is_delete);

// Queues a prepared push behind the ones queued before it: the background pushes run one at a time, in the
// order of their edits, so an earlier edit's push never lands after a later one's.
void push_in_background(FollowUp deps, PreparedPush prepared);
// Waits until no background push is queued or running; false when one still was at the limit.
bool wait_for_background_pushes(std::chrono::milliseconds limit);

}  // namespace registry

namespace commands::database {

// The follow-up with the program's services: the account's token and the sync service's push. The steps
// before the push run at once; the push and its clean-ups follow in the background (push_in_background),
// so that the edit answers as soon as it is stored, whatever the service does.
rt::Task<void> push_after_edit(std::shared_ptr<AppState> state, SyncAction action, std::string label,
                               std::optional<std::string> host_id, bool is_delete);

// The host with its command bodies sealed when the account's coverage asks for it; unchanged otherwise.
Result<Host> seal_host_commands(Database& db, const VaultService& vault, Host host);

}  // namespace commands::database
}  // namespace orv
