// A note's queued change that the sync service refused, parked until the user chooses.
#pragma once

#include <optional>
#include <string>

#include "services/store/database.hpp"
#include "services/sync_wire/sync_wire_notes.hpp"

namespace orv {

struct NoteConflict {
    CommandNote note;
    std::string code;
    // The server's record; absent when not stored or unreadable.
    std::optional<WireCommandNote> theirs;
    std::optional<std::string> message;
};

namespace database {
Result<NoteConflict> db_map_note_conflict_row(const sql::Statement& row);
}

}  // namespace orv
