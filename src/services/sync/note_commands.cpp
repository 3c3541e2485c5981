/*
 * Turns a save, a delete or a conflict choice into a change of the local note row; nothing here
 * sends a request. Save and delete call note_local_edit first, write the row as pending, then drop
 * any parked conflict. Resolving goes the other way round: the conflict is dropped, then
 * apply_resolution rewrites the row from the user's note and the server copy the caller passed.
 * Two tokens travel with a row: updated_at, where 0 means the server has not acknowledged it, and
 * base_updated_at, which the change is checked against.
 */
#include "services/sync/note_commands.hpp"

#include <fmt/format.h>

#include "services/store/database.hpp"
#include "services/store/database_conflicts.hpp"
#include "services/sync/note_sync.hpp"
#include "services/sync/sync_service.hpp"

namespace orv::sync_service {
namespace {

constexpr std::int64_t kSynced = 0;
constexpr std::int64_t kPendingUpsert = 1;
constexpr std::int64_t kPendingDelete = 2;

// The base a change of a stored note is made against: a queued change keeps the base it was queued with.
std::int64_t base_for_save(const CommandNote& stored, std::int64_t sent) {
    // Earlier unsent edits are part of the row, so a newer token would claim the user had seen a
    // server state these edits were not based on.
    if (stored.sync_status != kSynced) return stored.base_updated_at;
    // An older token from the front end is honoured, so a change the user had not seen shows up as
    // a conflict. With 50 stored, 40 sent gives 40, while 60 or 0 sent gives 50.
    return sent > 0 && sent <= stored.updated_at ? sent : stored.updated_at;
}

// Makes an absent note an error, since there is nothing to resolve without the user's copy.
Result<CommandNote> stored_note(Database& db, const std::string& id) {
    auto stored = db.get_command_note(id);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) return fail(fmt::format("note {} not found", id));
    return std::move(**stored);
}

// A copy of the user's note under a new id, never yet pushed.
Status write_fork(Database& db, CommandNote mine, const std::string& conflicted_id,
                  const std::optional<std::string>& fork_id) {
    if (!fork_id) return fail("keep_both requires fork_id");
    // The fork must not land on the conflicted note or on another stored note: either would be overwritten.
    if (*fork_id == conflicted_id) return fail(fmt::format("fork_id {} is the conflicted note's id", *fork_id));
    auto taken = db.get_command_note(*fork_id);
    if (!taken) return fail(std::move(taken.error()));
    if (*taken) return fail(fmt::format("fork_id {} is already a note", *fork_id));
    mine.id = *fork_id;
    // Zero in both tokens marks the fork as unknown to the server; deleting it before it is
    // acknowledged then just removes the row.
    mine.updated_at = 0;
    mine.sync_status = kPendingUpsert;
    mine.base_updated_at = 0;
    return db.upsert_command_note(mine);
}

// The server's copy as a synced note, or the local note removed when the front end has none.
Status take_theirs(Database& db, const std::string& id, const std::optional<WireCommandNote>& theirs) {
    if (!theirs) return db.delete_command_note(id);
    return db.upsert_command_note(note_from_wire(*theirs, kSynced, 0));
}

// Expects the user's note as stored; the fork and the server's copy each replace whole rows. A
// string that matches no choice fails without writing a row.
Status apply_resolution(Database& db, CommandNote mine, const std::string& resolution,
                        const std::optional<WireCommandNote>& theirs, const std::optional<std::string>& fork_id) {
    const std::int64_t their_token = theirs ? theirs->updated_at : 0;
    if (resolution == "keep_mine") {
        // Both tokens become the server's, so the next push is checked against the copy the user
        // just overruled. With theirs at 70, mine is queued with base 70; without a server copy
        // the base is 0.
        mine.updated_at = their_token;
        mine.base_updated_at = their_token;
        mine.sync_status = kPendingUpsert;
        return db.upsert_command_note(mine);
    }
    if (resolution == "keep_theirs") return take_theirs(db, mine.id, theirs);
    if (resolution == "keep_both") {
        const auto id = mine.id;
        // The fork is written first because take_theirs overwrites or removes the row that holds
        // the user's text. If the fork fails, that row is still untouched. The id is copied
        // beforehand because `mine` is moved away.
        if (auto forked = write_fork(db, std::move(mine), id, fork_id); !forked) return forked;
        return take_theirs(db, id, theirs);
    }
    if (resolution == "confirm_delete") {
        if (!theirs) return db.delete_command_note(mine.id);
        // The row takes the server's content but is queued for deletion against the server's
        // token, so the delete applies to exactly the copy the user was shown.
        return db.upsert_command_note(note_from_wire(*theirs, kPendingDelete, their_token));
    }
    return fail(fmt::format("unknown resolution: {}", resolution));
}

}  // namespace

Status save_command_note(SyncService& sync, WireCommandNote note) {
    auto& db = *sync.db();
    if (auto edit = db.note_local_edit(); !edit) return edit;
    auto stored = db.get_command_note(note.id);
    if (!stored) return fail(std::move(stored.error()));
    std::int64_t base = 0;
    if (*stored) {
        const auto& old = **stored;
        // Members the front end did not send are carried over; emplace leaves those it did send
        // alone. Stored {a:1, b:2} and sent {a:3} give {a:3, b:2}.
        if (old.extra.is_object())
            for (const auto& [key, value] : old.extra.items()) note.extra.emplace(key, value);
        // Must run before the next line, which replaces the token the front end sent with the
        // stored one.
        base = base_for_save(old, note.updated_at);
        note.updated_at = old.updated_at;
    } else {
        note.updated_at = 0;
    }
    if (auto written = db.upsert_command_note(note_from_wire(note, kPendingUpsert, base)); !written) return written;
    return db.drop_note_conflict(note.id);
}

Status delete_command_note(SyncService& sync, const std::string& id) {
    auto& db = *sync.db();
    if (auto edit = db.note_local_edit(); !edit) return edit;
    auto stored = db.get_command_note(id);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) return {};
    auto note = std::move(**stored);
    // Never acknowledged by the server: there is nothing to delete there.
    if (note.updated_at == 0) return db.delete_command_note(id);
    // A delete after an unsent save keeps that save's base: synced at 50, saved, then deleted
    // still goes out with base 50.
    note.base_updated_at = note.sync_status != kSynced ? note.base_updated_at : note.updated_at;
    note.sync_status = kPendingDelete;
    if (auto written = db.upsert_command_note(note); !written) return written;
    return db.drop_note_conflict(id);
}

Status resolve_note_conflict(SyncService& sync, const std::string& id, const std::string& resolution,
                             const std::optional<WireCommandNote>& theirs, const std::optional<std::string>& fork_id) {
    auto& db = *sync.db();
    // The note and its conflict are both looked up before anything is changed, so a wrong id
    // leaves the database as it was. The parked entry only proves that a conflict exists; its
    // stored server copy is not used.
    auto mine = stored_note(db, id);
    if (!mine) return fail(std::move(mine.error()));
    auto parked = db.note_conflicts(id);
    if (!parked) return fail(std::move(parked.error()));
    if (!*parked) return fail(fmt::format("note {} is not in conflict", id));
    if (auto dropped = db.drop_note_conflict(id); !dropped) return dropped;
    return apply_resolution(db, std::move(*mine), resolution, theirs, fork_id);
}

}  // namespace orv::sync_service
