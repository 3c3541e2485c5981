// The local side of the command-note commands: each change queues the note with the compare-and-set base
// the server will check, and clears the note's parked conflict.
#pragma once

#include <optional>
#include <string>

#include "core/result.hpp"
#include "services/sync_wire/sync_wire_notes.hpp"

namespace orv {

class SyncService;

namespace sync_service {

Status save_command_note(SyncService& sync, WireCommandNote note);
// An id without a note succeeds without a change.
Status delete_command_note(SyncService& sync, const std::string& id);
// `resolution`: "keep_mine", "keep_theirs", "keep_both" (needs `fork_id`) or "confirm_delete". The parked
// conflict is removed before the resolution is examined.
Status resolve_note_conflict(SyncService& sync, const std::string& id, const std::string& resolution,
                             const std::optional<WireCommandNote>& theirs, const std::optional<std::string>& fork_id);

}  // namespace sync_service
}  // namespace orv
