// Command notes in the sync engine: the queue of the user's note changes pushed with compare-and-set bases,
// and the notes a pull brings mirrored into the local table.
#pragma once

#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/runtime.hpp"
#include "services/records/records.hpp"
#include "services/sync/sync_error.hpp"
#include "services/sync_wire/sync_wire_notes.hpp"
#include "services/sync_wire/sync_wire_response.hpp"

namespace orv {

class SyncService;

namespace sync_service {

// Pushes the queued note changes and applies the server's answers; parked conflicts are presented again.
rt::Task<SyncStatus> sync_notes(std::shared_ptr<SyncService> sync, std::string token);

// Mirrors the notes of one pull result (none: the server does not know notes); never fails its caller.
rt::Task<void> pull_command_notes(std::shared_ptr<SyncService> sync, std::optional<std::vector<WireCommandNote>> notes);

// The wire form of a local row and a row (with the given sync state) of a wire note.
WireCommandNote note_to_wire(const CommandNote& note);
CommandNote note_from_wire(const WireCommandNote& wire, std::int64_t sync_status, std::int64_t base_updated_at);

// The notes of one push by id, as read for it, and what the answers did with them.
using PushedNotes = std::map<std::string, CommandNote>;
struct NoteCounters {
    std::size_t ok = 0;
    std::size_t conflicts = 0;
};

// Applies the per-note results of one batch to the local rows.
void note_acks(SyncService& sync, const std::vector<SyncActionResult>& results, const PushedNotes& pushed,
               NoteCounters& counters);
// Stores a refused change until the user chooses, and tells the front end.
void park_note_conflict(SyncService& sync, const std::string& id, const std::optional<CommandNote>& pushed,
                        const std::string& code, const std::optional<WireCommandNote>& theirs,
                        const std::optional<std::string>& message);
// "sync:noteConflict".
void emit_note_conflict(SyncService& sync, const std::string& id, const std::optional<CommandNote>& mine,
                        const std::string& code, const std::optional<WireCommandNote>& theirs,
                        const std::optional<std::string>& message);
// "sync:noteConflict" again for every conflict still parked.
void represent_note_conflicts(SyncService& sync);

}  // namespace sync_service
}  // namespace orv
