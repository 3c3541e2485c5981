// The `command_notes` command family: the user's notes on saved commands. Changes are local and queued;
// each successful one starts a background push of the note queue so the command answers at once.
#include "commands/command.hpp"
#include "commands/families.hpp"
#include "filelog/log.hpp"
#include "services/registry/record_decoding.hpp"
#include "services/store/database.hpp"
#include "services/sync/note_commands.hpp"
#include "services/sync/note_sync.hpp"
#include "services/sync/sync_service.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
using log::Level;

// Pushes the note queue once; a failure stays in the log and the notes stay queued for the next sync.
rt::Task<void> note_queue_drain(std::shared_ptr<SyncService> sync, std::string token) {
    auto drained = co_await sync_service::sync_notes(std::move(sync), std::move(token));
    if (!drained)
        log::at(Level::Warn, sync_service::kLogTarget, "[Sync] note-queue drain failed error:{}",
                drained.error().display());
}

// The answer of a local change: its error text, or null with the drain started.
Result<json::Value> queued(const App& app, Status changed, std::string token) {
    if (!changed) return fail(std::move(changed.error()));
    rt::spawn(note_queue_drain(app.state->sync, std::move(token)));
    return json::Value(nullptr);
}

Reply command_notes_supported(App& app, const Args&) {
    auto recorded = app.state->db->get_setting("command_notes_supported_v1");
    if (!recorded) co_return fail(std::move(recorded.error()));
    co_return json::Value(*recorded == "1");
}

Reply command_notes_list(App& app, const Args& a) {
    ORV_CO_TRY(host_id, a.get<std::string>("hostId"));
    ORV_CO_TRY(command_id, a.get<std::string>("commandId"));
    auto notes = app.state->db->list_command_notes(host_id, command_id);
    if (!notes) co_return fail(std::move(notes.error()));
    json::Value list = json::Value::array();
    for (const auto& note : *notes) {
        auto item = sync_service::note_to_wire(note).to_value();
        item["sync_status"] = note.sync_status;
        item["base_updated_at"] = note.base_updated_at;
        list.push_back(std::move(item));
    }
    co_return list;
}

Reply command_note_save(App& app, const Args& a) {
    ORV_CO_TRY(note, a.get<WireCommandNote>("note"));
    ORV_CO_TRY(token, a.get<std::string>("authToken"));
    auto saved = sync_service::save_command_note(*app.state->sync, std::move(note));
    co_return queued(app, std::move(saved), std::move(token));
}

Reply command_note_delete(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("id"));
    ORV_CO_TRY(token, a.get<std::string>("authToken"));
    auto deleted = sync_service::delete_command_note(*app.state->sync, id);
    co_return queued(app, std::move(deleted), std::move(token));
}

Reply command_note_resolve_conflict(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("id"));
    ORV_CO_TRY(resolution, a.get<std::string>("resolution"));
    ORV_CO_TRY(theirs, a.opt<WireCommandNote>("theirs"));
    ORV_CO_TRY(fork_id, a.opt<std::string>("forkId"));
    ORV_CO_TRY(token, a.get<std::string>("authToken"));
    auto resolved = sync_service::resolve_note_conflict(*app.state->sync, id, resolution, theirs, fork_id);
    co_return queued(app, std::move(resolved), std::move(token));
}

}  // namespace

void register_command_notes_commands(CommandTable& t) {
    t.add_async("command_notes_supported", {}, command_notes_supported);
    t.add_async("command_notes_list", {"hostId", "commandId"}, command_notes_list);
    t.add_async("command_note_save", {"note", "authToken"}, command_note_save);
    t.add_async("command_note_delete", {"id", "authToken"}, command_note_delete);
    t.add_async("command_note_resolve_conflict", {"id", "resolution", "theirs?", "forkId?", "authToken"},
                command_note_resolve_conflict);
}

}  // namespace orv::commands
