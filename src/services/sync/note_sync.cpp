/*
 * Pushes queued note changes in batches and mirrors pulled notes into the local table. For a push,
 * sync_notes passes the gate, takes the sync lock and reads the pending rows; each becomes one
 * action and is also kept by id in PushedNotes, so that an answer can be matched to the row as it
 * was sent. Answers settle the row, adopt the server's note or park a conflict, which is emitted
 * as an event. A pull leaves rows with a nonzero sync status alone and makes the synced ones match
 * the server. Storage errors while applying answers or pulled notes are logged and do not stop the
 * run.
 */
#include "services/sync/note_sync.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "filelog/log.hpp"
#include "services/store/database.hpp"
#include "services/store/database_conflicts.hpp"
#include "services/sync/sync_gate.hpp"
#include "services/sync/sync_request.hpp"
#include "services/sync/sync_service.hpp"
#include "services/vault/vault_service.hpp"

namespace orv::sync_service {

using K = SyncError::Kind;
using log::Level;

namespace {

// Upper bound of actions in one request; send_note_batches cuts the queue by it.
constexpr std::size_t kNoteBatch = 100;
constexpr std::int64_t kPendingUpsert = 1;
constexpr std::int64_t kPendingDelete = 2;

// Members the server's storage adds to a note; they are not the user's and never go back.
constexpr std::array<std::string_view, 7> kServerKeys = {"_rid", "_self",     "_etag",          "_attachments",
                                                         "_ts",  "tarsel_id", "base_updated_at"};

// An optional code as the log lines show it: None, or Some("code").
std::string code_debug(const std::optional<std::string>& code) {
    return code ? fmt::format("Some({:?})", *code) : std::string("None");
}

// Null when the answer names an id that was not pushed. The pointer leads into the map, which
// stays unchanged while the answers are applied.
const CommandNote* find_pushed(const PushedNotes& pushed, const std::string& id) {
    auto it = pushed.find(id);
    return it == pushed.end() ? nullptr : &it->second;
}

std::optional<CommandNote> copy_of(const CommandNote* note) {
    return note ? std::optional<CommandNote>(*note) : std::nullopt;
}

// The server's copy as stored beside a parked conflict; one that cannot be written is left out.
std::optional<std::string> theirs_text(const std::optional<WireCommandNote>& theirs) {
    if (!theirs) return std::nullopt;
    try {
        // A failure here costs only the stored copy: the conflict is still parked, and the event
        // still carries the server's note.
        return theirs->serialize();
    } catch (...) {
        return std::nullopt;
    }
}

// Refusals of a save that wait for the user's choice. An id_conflict is settled without asking,
// and any other code is only logged.
bool parks_upsert(const std::string& code) {
    return code == "cas_conflict" || code == "gone" || code == "limit_exceeded";
}

// Settles one answered save. A database failure is logged but still counted as ok, because the
// counters describe the server's answers and not the local writes.
void ack_upsert(SyncService& sync, const SyncActionResult::UpsertNote& r, const CommandNote* note,
                NoteCounters& counters) {
    if (r.ok) {
        if (note) {
            // Without data in the answer there is no new server token, and 0 is handed on instead.
            const std::int64_t token = r.data ? r.data->updated_at : 0;
            if (auto acked = sync.db()->ack_pushed_note(*note, token); !acked)
                log::at(Level::Warn, kLogTarget, "[Sync] note ack_upsert failed id:{} error:{}", r.id, acked.error());
        }
        ++counters.ok;
        return;
    }
    // The presence check must come first, as the code is dereferenced here and when parking.
    if (r.code && parks_upsert(*r.code)) {
        ++counters.conflicts;
        park_note_conflict(sync, r.id, copy_of(note), *r.code, r.current, r.message);
        return;
    }
    if (r.code == "id_conflict") {
        // Adopting needs both sides, the row as pushed and the server's note; with either missing,
        // nothing is changed or counted.
        if (!r.current || !note) return;
        // Status 0 and base 0 describe a synced row, so the adopted note is not queued again.
        auto server = note_from_wire(*r.current, 0, 0);
        if (auto adopted = sync.db()->adopt_server_note(*note, server); !adopted)
            log::at(Level::Warn, kLogTarget, "[Sync] note ack_id_conflict failed id:{} error:{}", r.id,
                    adopted.error());
        ++counters.ok;
        return;
    }
    log::at(Level::Warn, kLogTarget, "[Sync] upsert_note unexpected code id:{} code:{}", r.id, code_debug(r.code));
}

void ack_delete(SyncService& sync, const SyncActionResult::DeleteNote& r, const CommandNote* note,
                NoteCounters& counters) {
    // A note already gone from the service is deleted there too: settled like any accepted delete, or it would
    // stay pending and be sent again at every push.
    const bool gone = !r.ok && r.code == "gone";
    if (r.ok || gone) {
        if (gone) log::at(Level::Info, kLogTarget, "[Sync] delete_note already gone id:{}", r.id);
        // Settling goes by id alone, so it also works when the answer names a note that is not in
        // the pushed map.
        if (auto settled = sync.db()->settle_deleted_note(r.id); !settled)
            log::at(Level::Warn, kLogTarget, "[Sync] note ack_delete failed id:{} error:{}", r.id, settled.error());
        ++counters.ok;
        return;
    }
    if (r.code == "cas_conflict") {
        ++counters.conflicts;
        // Comparing an empty optional with text is false, so the code is certain to be present
        // here.
        park_note_conflict(sync, r.id, copy_of(note), *r.code, r.current, r.message);
        return;
    }
    log::at(Level::Warn, kLogTarget, "[Sync] delete_note unexpected code id:{} code:{}", r.id, code_debug(r.code));
}

// The push action of one queued note: its wire form against its base, or its deletion.
SyncAction note_action(const CommandNote& note) {
    // A deletion sends only the id and the base. Every other status is sent as a full upsert, so
    // callers must pass queued rows only.
    if (note.sync_status == kPendingDelete) {
        WireCommandNoteDelete data{note.id, note.base_updated_at};
        return SyncAction{SyncAction::DeleteNote{std::move(data)}};
    }
    WireCommandNoteUpsert data{note_to_wire(note), note.base_updated_at};
    return SyncAction{SyncAction::UpsertNote{std::move(data)}};
}

// Sends the actions in batches one after the other; the first failure ends the run.
rt::Task<SyncStatus> send_note_batches(std::shared_ptr<SyncService> sync, std::vector<SyncAction> actions,
                                       const PushedNotes& pushed, std::string token, NoteCounters& counters) {
    // Rounds up: 250 actions give (250 + 99) / 100 = 3 batches, 100 give 1, and none give 0.
    const std::size_t batches = (actions.size() + kNoteBatch - 1) / kNoteBatch;
    if (batches >= 2) log::at(Level::Info, kLogTarget, "[Sync] sync_notes chunked batches:{}", batches);
    for (std::size_t b = 0; b < batches; ++b) {
        const auto first = actions.begin() + static_cast<std::ptrdiff_t>(b * kNoteBatch);
        // The last batch may be short, so its end is held to the list: with 250 actions, b = 2
        // covers 200 to 250.
        const auto last = actions.begin() + static_cast<std::ptrdiff_t>(std::min(actions.size(), (b + 1) * kNoteBatch));
        SyncRequest request{std::vector<SyncAction>(first, last), sync->vault()->vault_id()};
        auto answer = co_await coverage_request(sync, std::move(request), token);
        if (!answer) co_return std::unexpected(std::move(answer.error()));
        // Answers are applied before the next batch goes out, so a later failure does not undo
        // what earlier batches settled.
        note_acks(*sync, answer->response.data, pushed, counters);
    }
    co_return SyncStatus{};
}

// Everything after the lock is held.
rt::Task<SyncStatus> sync_notes_locked(std::shared_ptr<SyncService> sync, std::string token) {
    // The gate is asked again because its state may have changed while this call waited for the
    // lock.
    if (auto gate = co_await vault_rotation::sync_gate(sync); !gate) co_return gate;
    auto queue = sync->db()->pending_command_notes();
    if (!queue) co_return sync_fail(K::Database, std::move(queue.error()));
    if (queue->empty()) {
        // With nothing to send, conflicts parked earlier are still shown again.
        represent_note_conflicts(*sync);
        co_return SyncStatus{};
    }
    std::vector<SyncAction> actions;
    PushedNotes pushed;
    for (auto& note : *queue) {
        // The action is built, and the id copied, before the note is moved into the map; both read
        // from the note.
        actions.push_back(note_action(note));
        auto id = note.id;
        pushed.insert_or_assign(std::move(id), std::move(note));
    }
    log::at(Level::Info, kLogTarget, "[Sync] sync_notes start ops:{}", actions.size());
    NoteCounters counters;
    // `pushed` and `counters` are passed by reference into the coroutine; they stay alive because
    // it is awaited right here.
    auto sent = co_await send_note_batches(sync, std::move(actions), pushed, std::move(token), counters);
    if (!sent) co_return sent;
    log::at(Level::Info, kLogTarget, "[Sync] sync_notes done ok:{} conflicts:{}", counters.ok, counters.conflicts);
    // Reached only when every batch got through. A conflict parked during this push was already
    // emitted once, so listeners must accept the same event again.
    represent_note_conflicts(*sync);
    co_return SyncStatus{};
}

}  // namespace

// The sync status and the base stay behind: the wire note describes content only, and note_action
// adds the base separately. An `extra` that is not an object yields no extra members.
WireCommandNote note_to_wire(const CommandNote& note) {
    WireCommandNote wire{note.id,    note.host_id,  note.command_id, note.text,
                         note.color, note.sort_key, note.updated_at, {}};
    if (note.extra.is_object())
        for (const auto& [key, value] : note.extra.items()) wire.extra.emplace(key, value);
    return wire;
}

// The caller picks the sync state, since the wire form has none: 0 and 0 for a synced row, or
// pending delete with a base for a confirmed deletion. `extra` starts as an object, so it is one
// even when the wire note has no extra members.
CommandNote note_from_wire(const WireCommandNote& wire, std::int64_t sync_status, std::int64_t base_updated_at) {
    CommandNote note{wire.id,       wire.host_id,    wire.command_id, wire.text,       wire.color,
                     wire.sort_key, wire.updated_at, sync_status,     base_updated_at, json::Value::object()};
    for (const auto& [key, value] : wire.extra) note.extra[key] = value;
    return note;
}

// Matches answers by id and not by position, so their order does not matter. Results of other
// kinds are skipped.
void note_acks(SyncService& sync, const std::vector<SyncActionResult>& results, const PushedNotes& pushed,
               NoteCounters& counters) {
    for (const auto& result : results) {
        if (const auto* u = std::get_if<SyncActionResult::UpsertNote>(&result.result))
            ack_upsert(sync, *u, find_pushed(pushed, u->id), counters);
        else if (const auto* d = std::get_if<SyncActionResult::DeleteNote>(&result.result))
            ack_delete(sync, *d, find_pushed(pushed, d->id), counters);
    }
}

void park_note_conflict(SyncService& sync, const std::string& id, const std::optional<CommandNote>& pushed,
                        const std::string& code, const std::optional<WireCommandNote>& theirs,
                        const std::optional<std::string>& message) {
    const auto stored = theirs_text(theirs);
    // Stored before the event goes out. If storing fails, the event is still emitted, but
    // represent_note_conflicts cannot repeat it, as it reads the database.
    if (auto parked = sync.db()->park_note_conflict(id, code, stored, message); !parked)
        log::at(Level::Warn, kLogTarget, "[Sync] note park_conflict failed id:{} error:{}", id, parked.error());
    log::at(Level::Warn, kLogTarget, "[Sync] note conflict id:{} code:{} has_theirs:{}", id, code, theirs.has_value());
    emit_note_conflict(sync, id, pushed, code, theirs, message);
}

void emit_note_conflict(SyncService& sync, const std::string& id, const std::optional<CommandNote>& mine,
                        const std::string& code, const std::optional<WireCommandNote>& theirs,
                        const std::optional<std::string>& message) {
    // All six members are set each time, with null for a missing note or message, so a listener
    // need not test for absent keys.
    json::Value payload = json::Value::object();
    payload["id"] = id;
    payload["code"] = code;
    payload["mine"] = mine ? note_to_wire(*mine).to_value() : json::Value(nullptr);
    // The wire form lacks the sync status, so a refused deletion would look like a refused edit
    // without this flag.
    payload["mine_pending_delete"] = mine && mine->sync_status == kPendingDelete;
    payload["theirs"] = theirs ? theirs->to_value() : json::Value(nullptr);
    payload["message"] = message ? json::Value(*message) : json::Value(nullptr);
    emit_logged(sync, "sync:noteConflict", payload);
}

void represent_note_conflicts(SyncService& sync) {
    auto parked = sync.db()->list_note_conflicts();
    if (!parked) {
        log::at(Level::Warn, kLogTarget, "[Sync] get_command_note_conflicts failed error:{}", parked.error());
        return;
    }
    // Here `mine` is the note listed with the conflict, whereas the first event carried the row as
    // it was pushed.
    for (const auto& c : *parked) emit_note_conflict(sync, c.note.id, c.note, c.code, c.theirs, c.message);
    if (!parked->empty())
        log::at(Level::Info, kLogTarget, "[Sync] note conflicts re-presented count:{}", parked->size());
}

rt::Task<SyncStatus> sync_notes(std::shared_ptr<SyncService> sync, std::string token) {
    // Probe and gate come before the lock, so a refused sync returns without waiting for a running
    // one.
    if (auto probe = co_await vault_rotation::probe_generation(sync); !probe) co_return probe;
    if (auto gate = co_await vault_rotation::sync_gate(sync); !gate) co_return gate;
    // `held` must live until the awaited push has finished; it keeps other holders of this lock
    // out for the whole run.
    auto held = co_await sync->sync_lock().lock();
    co_return co_await sync_notes_locked(sync, std::move(token));
}

namespace {

// A pull without notes: the server does not know them, unless an earlier pull showed that it does.
void record_notes_unsupported(Database& db) {
    auto recorded = db.get_setting("command_notes_supported_v1");
    if (recorded && *recorded && **recorded == "1") {
        log::at(Level::Warn, kLogTarget,
                "[Sync] pull omitted command_notes but support was recorded — keeping records path");
        return;
    }
    (void)db.set_setting("command_notes_supported_v1", "0");
}

void mirror_notes(Database& db, std::vector<WireCommandNote> pulled) {
    (void)db.set_setting("command_notes_supported_v1", "1");
    // Listed once, before any write: both the queued set and the removal pass work from this
    // state. If it cannot be read, nothing is mirrored, because unsent changes could not be told
    // apart and might be overwritten.
    auto local = db.all_command_notes();
    if (!local) {
        log::at(Level::Warn, kLogTarget, "[Sync] pull: get_all_command_notes failed error:{}", local.error());
        return;
    }
    std::set<std::string> queued;
    for (const auto& n : *local)
        if (n.sync_status != 0) queued.insert(n.id);
    std::set<std::string> pulled_ids;
    std::size_t mirrored = 0;
    for (auto& wire : pulled) {
        // Noted before the skip and before the write, so a pulled note that fails to store is not
        // then removed as missing from the server.
        pulled_ids.insert(wire.id);
        if (queued.contains(wire.id)) continue;
        // Left in place, these members would land in `extra` and return to the server with the
        // next push through note_to_wire.
        for (auto key : kServerKeys) wire.extra.erase(std::string(key));
        if (auto stored = db.upsert_command_note(note_from_wire(wire, 0, 0)); stored)
            ++mirrored;
        else
            log::at(Level::Warn, kLogTarget, "[Sync] pull: upsert_command_note failed id:{} error:{}", wire.id,
                    stored.error());
    }
    std::size_t removed = 0;
    for (const auto& n : *local) {
        // Only synced rows that the pull lacks are removed. With A and C synced, B queued, and A
        // and B pulled: A is rewritten, B is kept and C is deleted, logged as 1, 1 and 1.
        if (n.sync_status != 0 || pulled_ids.contains(n.id)) continue;
        if (db.delete_command_note(n.id)) ++removed;
    }
    log::at(Level::Info, kLogTarget, "[Sync] pull command_notes mirrored:{} removed:{} queued_preserved:{}", mirrored,
            removed, queued.size());
}

}  // namespace

rt::Task<void> pull_command_notes(std::shared_ptr<SyncService> sync,
                                  std::optional<std::vector<WireCommandNote>> notes) {
    // No list and an empty list differ: without one no note row is touched, while an empty one
    // removes every synced local note.
    if (!notes)
        record_notes_unsupported(*sync->db());
    else
        mirror_notes(*sync->db(), std::move(*notes));
    co_return;
}

}  // namespace orv::sync_service
