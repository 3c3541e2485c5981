// Saved SSH hosts: hosts_get_all, hosts_create, hosts_update, hosts_delete, hosts_purge_invalid_mesh_rows.
#include "commands/families.hpp"
#include "commands/record_commands.hpp"
#include "flows/registry_neighbours.hpp"
#include "services/coverage/command_bodies.hpp"
#include "services/registry/registry_hosts.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
using log::Level;
using registry::kLogTarget;

// The host type for which hosts_update also passes the label on to the registry; it is compared
// exactly, case included, with the stored row's host_type.
constexpr std::string_view kMeshHostType = "orvantix-mesh";

// The host as it is stored: command bodies reconciled with the stored row (the key copy is dropped as soon as
// that returns), then sealed when the account's coverage asks for it.
Result<Host> host_to_store(AppState& s, const Host& host) {
    // key_or_none may give no key; a null pointer then goes on, so a missing key does not by
    // itself end the call here. The lambda bounds the key's lifetime: sealing below starts without
    // this copy.
    auto reconciled = [&] {
        auto key = key_or_none(*s.vault);
        return command_coverage::host_command_bodies(*s.db, host, key ? &*key : nullptr);
    }();
    if (!reconciled) return reconciled;
    return commands::database::seal_host_commands(*s.db, *s.vault, std::move(*reconciled));
}

// Both saving handlers call this with the host from host_to_store, not with their argument, so the
// pushed entity carries the same reconciled and perhaps sealed command bodies as the row.
SyncAction host_upsert(const Host& host) { return SyncAction::upsert(WireEntity{WireHost::from_host(host)}); }

// Reads the rows, drops platform records, opens credentials host by host, then opens the command
// bodies of the whole list in one call. A failed read or a failed opening of the bodies fails the
// whole reply; no partial list is sent.
Reply hosts_get_all(App& app, const Args&) {
    auto state = app.state;
    log::at(Level::Info, kLogTarget, "[DB] hosts_get_all");
    auto hosts = state->db->get_all_hosts();
    if (!hosts) {
        // This is SQLite's text for a file it cannot read as a database, which is also what an
        // encrypted file gives without its key. It is logged as a deferral at info level, but the
        // caller still gets the error.
        if (hosts.error().find("file is not a database") != std::string::npos)
            log::at(Level::Info, kLogTarget, "[DB] hosts_get_all deferred reason:vault_locked");
        else
            log::at(Level::Warn, kLogTarget, "[DB] hosts_get_all error:{}", hosts.error());
        co_return fail(std::move(hosts.error()));
    }
    std::vector<Host> shown;
    shown.reserve(hosts->size());
    std::size_t hidden = 0;
    for (auto& h : *hosts) {
        // Platform records are counted but never sent. With five rows, two of them platform
        // records, hidden ends at 2 and the reply holds three hosts.
        if (registry::is_platform_record(h)) {
            ++hidden;
            continue;
        }
        // Moves the row out, so *hosts must not be read for its contents after this loop.
        shown.push_back(vault_service::open_host_credentials(*state->vault, std::move(h)));
    }
    if (hidden > 0) log::at(Level::Debug, kLogTarget, "[DB] hosts_get_all hidden_platform_records:{}", hidden);
    log::at(Level::Info, kLogTarget, "[DB] hosts_get_all ok count:{}", shown.size());
    // Consumes shown, which is why the count is logged before this step. The key copy lives only
    // inside the lambda and is gone before the reply array is built.
    auto objects = [&] {
        auto key = key_or_none(*state->vault);
        return open_host_commands(std::move(shown), key ? &*key : nullptr);
    }();
    if (!objects) co_return fail(std::move(objects.error()));
    json::Value out = json::Value::array();
    for (auto& o : *objects) out.push_back(std::move(o));
    co_return out;
}

// Checks the values, takes the rotation gate, prepares the host, notes the edit and inserts;
// tracking and the push follow once the gate is released. Preparing and inserting share one hold
// of the gate, so no other holder can run between sealing the bodies and writing the row.
Reply hosts_create(App& app, const Args& a) {
    ORV_CO_TRY(host, a.get<Host>("host"));
    if (auto ok = registry::check_host_values(host); !ok) co_return fail(std::move(ok.error()));
    auto state = app.state;
    auto gate = co_await state->sync->rotation_gate().lock();
    auto stored = host_to_store(*state, host);
    if (!stored) co_return fail(std::move(stored.error()));
    // Comes after host_to_store, so a host that cannot be prepared leaves no edit noted, unlike in
    // hosts_update. It comes before the insert, so a failed insert still leaves one.
    if (auto st = state->db->note_local_edit(); !st) co_return fail(std::move(st.error()));
    const CallLines lines{fmt::format("[DB] hosts_create id:{} label:{} address:{}:{}", stored->id, stored->label,
                                      stored->address, stored->port),
                          fmt::format("[DB] hosts_create failed id:{}", stored->id),
                          fmt::format("[DB] hosts_create ok id:{}", stored->id)};
    auto st = logged_call(kLogTarget, lines, [&] { return state->db->insert_host(*stored); });
    if (!st) co_return fail(std::move(st.error()));
    // The local write is finished here; tracking and the push are awaited without keeping other
    // users of the gate waiting.
    gate.release();
    if (registry::tracker_started(*state)) co_await registry::track_host_saved(state, false);
    auto action = host_upsert(*stored);
    auto label = fmt::format("host_create:{}", stored->id);
    std::optional<std::string> host_id = stored->id;
    co_await push_edit(state, std::move(action), std::move(label), std::move(host_id));
    co_return json::Value(nullptr);
}

// Same course as hosts_create, but the edit is noted before the host is prepared, and the start
// line is written by hand ahead of the checks, so refused updates also show up in the log.
Reply hosts_update(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("id"));
    ORV_CO_TRY(host, a.get<Host>("host"));
    auto state = app.state;
    log::at(Level::Info, kLogTarget, "[DB] hosts_update id:{} label:{}", id, host.label);
    // The id arrives twice, as its own argument and inside the host. An id of "a" with a host
    // whose id is "b" is refused before the gate is taken or an edit is noted.
    if (id != host.id) co_return fail("Host ID mismatch");
    if (auto ok = registry::check_host_values(host); !ok) co_return fail(std::move(ok.error()));
    auto gate = co_await state->sync->rotation_gate().lock();
    // Recorded before the checks below: a refused update still counts as an edit.
    if (auto st = state->db->note_local_edit(); !st) co_return fail(std::move(st.error()));
    auto stored = host_to_store(*state, host);
    if (!stored) co_return fail(std::move(stored.error()));
    // The start line went out before the checks above.
    const CallLines lines{"", fmt::format("[DB] hosts_update failed id:{}", id),
                          fmt::format("[DB] hosts_update ok id:{}", id)};
    auto st = logged_call(kLogTarget, lines, [&] { return state->db->update_host(*stored); });
    if (!st) co_return fail(std::move(st.error()));
    gate.release();
    if (registry::tracker_started(*state)) co_await registry::track_host_saved(state, true);
    // Reached only after update_host succeeded, so the label passed on is the one just stored; a
    // refused or failed update changes no display label.
    if (stored->host_type == kMeshHostType)
        registry::maybe_sync_self_display_label(*state->paths, stored->id, stored->label);
    auto action = host_upsert(*stored);
    auto label = fmt::format("host_update:{}", id);
    std::optional<std::string> host_id = id;
    co_await push_edit(state, std::move(action), std::move(label), std::move(host_id));
    co_return json::Value(nullptr);
}

// Soft-deletes the row under the gate and then pushes a removal that carries only the entity type
// and id. If the soft delete fails, nothing is tracked or pushed.
Reply hosts_delete(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("id"));
    auto state = app.state;
    auto gate = co_await state->sync->rotation_gate().lock();
    if (auto st = state->db->note_local_edit(); !st) co_return fail(std::move(st.error()));
    const CallLines lines{fmt::format("[DB] hosts_delete id:{}", id), fmt::format("[DB] hosts_delete failed id:{}", id),
                          fmt::format("[DB] hosts_delete soft-deleted id:{} sync_status=pending_delete", id)};
    auto st = logged_call(kLogTarget, lines, [&] { return state->db->soft_delete_host(id); });
    if (!st) co_return fail(std::move(st.error()));
    gate.release();
    if (registry::tracker_started(*state)) {
        std::string event = "host_deleted";
        auto props = json::Value::object();
        co_await registry::track(state, std::move(event), std::move(props));
    }
    auto action = SyncAction::remove(WireEntityType::Host, id);
    auto label = fmt::format("host_delete:{}", id);
    std::optional<std::string> host_id = id;
    // Both removal paths pass true as the last argument of push_edit; the two saves leave it at
    // its default.
    co_await push_edit(state, std::move(action), std::move(label), std::move(host_id), true);
    co_return json::Value(nullptr);
}

// Soft-deletes the rows that stale_mesh_host_ids names and replies with how many were deleted.
// With no such rows it writes no log line, pushes nothing and replies 0.
Reply hosts_purge_invalid_mesh_rows(App& app, const Args&) {
    auto state = app.state;
    // The start and ok lines are empty and so not written; only a failed listing is logged by this
    // call.
    const CallLines lines{"", "[DB] hosts_purge_invalid_mesh_rows list", ""};
    auto ids = logged_call(kLogTarget, lines, [&] { return state->db->stale_mesh_host_ids(); });
    if (!ids) co_return fail(std::move(ids.error()));
    if (!ids->empty())
        log::at(Level::Warn, kLogTarget, "[DB] hosts_purge_invalid_mesh_rows purging count:{} ids:{}", ids->size(),
                registry::debug_id_list(*ids));
    std::int64_t count = 0;
    for (const auto& id : *ids) {
        // One failed row does not stop the rest: it is neither counted nor pushed. With three ids
        // and a failure on the second, two removals are pushed and the reply is 2.
        if (!state->db->soft_delete_host(id)) continue;
        ++count;
        auto action = SyncAction::remove(WireEntityType::Host, id);
        auto label = fmt::format("mesh_purge:{}", id);
        std::optional<std::string> host_id = id;
        co_await push_edit(state, std::move(action), std::move(label), std::move(host_id), true);
    }
    co_return json::Value(count);
}

}  // namespace

// The argument names listed here are the ones the handlers ask Args for, so a rename has to be
// made in both places.
void register_hosts_commands(CommandTable& t) {
    t.add_async("hosts_get_all", {}, hosts_get_all);
    t.add_async("hosts_create", {"host"}, hosts_create);
    t.add_async("hosts_update", {"id", "host"}, hosts_update);
    t.add_async("hosts_delete", {"id"}, hosts_delete);
    t.add_async("hosts_purge_invalid_mesh_rows", {}, hosts_purge_invalid_mesh_rows);
}

}  // namespace orv::commands
