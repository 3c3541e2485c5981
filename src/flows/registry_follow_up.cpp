/*
 * Sends the cloud push that follows a local edit and clears the local pending marks once it has
 * succeeded. `prepare_push` records at the time of the edit what is waiting (queue marker, host
 * row, snippet state), and `push_prepared` later settles just that. A push is either awaited
 * through `registry::push_after_edit` or put into a process-wide queue, which one task at a time
 * empties in order. Apart from this, `seal_host_commands` prepares a host's commands when the
 * coverage policy asks for it.
 */
#include "flows/registry_follow_up.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <deque>
#include <mutex>

#include "app_state/app_state.hpp"
#include "filelog/log.hpp"
#include "services/coverage/command_bodies.hpp"
#include "services/coverage/coverage_policy.hpp"
#include "services/store/database.hpp"
#include "services/sync/sync_push.hpp"
#include "services/vault/vault_service.hpp"

namespace orv {
namespace registry {
namespace {

// (kind, record id) of the queue marker an action needs; none for hosts and snippets.
std::optional<std::pair<std::string, std::string>> marker_of(const SyncAction& action) {
    // The type tag and the record held in the variant must agree; when they differ there is no
    // marker.
    if (const auto* u = std::get_if<SyncAction::Upsert>(&action.action)) {
        if (u->type == WireEntityType::Identity)
            if (const auto* r = std::get_if<WireIdentity>(&u->data.record)) return std::pair{"identity", r->id};
        if (u->type == WireEntityType::Group)
            if (const auto* r = std::get_if<WireGroup>(&u->data.record)) return std::pair{"group", r->id};
        return std::nullopt;
    }
    if (const auto* d = std::get_if<SyncAction::Delete>(&action.action)) {
        if (d->type == WireEntityType::Identity) return std::pair{"identity", d->id};
        if (d->type == WireEntityType::Group) return std::pair{"group", d->id};
    }
    return std::nullopt;
}

// The queue marker whose text is exactly the action's.
std::optional<std::pair<std::string, std::string>> find_marker(Database& db, const std::string& text) {
    auto markers = db.list_entity_pending();
    if (!markers) return std::nullopt;
    // Matched by text and not by key: a marker that a newer edit has overwritten differs and is
    // not taken. If the list cannot be read the push still goes out, and the marker simply stays.
    for (auto& [key, value] : *markers)
        if (value == text) return std::pair{std::move(key), std::move(value)};
    return std::nullopt;
}

// The pending host row the settle step compares with.
std::optional<Host> host_snapshot(Database& db, const std::optional<std::string>& host_id, bool is_delete) {
    if (!host_id) return std::nullopt;
    // The pending row of this id alone, read by its key rather than with every other pending host.
    auto host = db.get_pending_host(*host_id);
    // Status 2 has to go together with a delete. A row that has since turned into a deletion is no
    // snapshot for an upsert, nor the other way round.
    if (!host || !*host || ((*host)->sync_status == 2) != is_delete) return std::nullopt;
    return std::move(**host);
}

using SnippetAck = std::pair<std::string, std::optional<json::Value>>;

// The background pushes: one queue for the process, drained by one task at a time.
struct BackgroundPushes {
    std::mutex m;
    std::condition_variable idle;
    std::deque<std::pair<FollowUp, PreparedPush>> queued;
    // Guarded by `m` like the queue. It stays true while a push is under way, so an empty queue
    // alone does not count as idle.
    bool draining = false;
};

BackgroundPushes& background() {
    // Lives until the process ends: a drain may still run during static destruction.
    static auto* pushes = new BackgroundPushes;
    return *pushes;
}

rt::Task<void> drain_background() {
    auto& q = background();
    for (;;) {
        std::optional<std::pair<FollowUp, PreparedPush>> next;
        {
            std::lock_guard l(q.m);
            if (q.queued.empty()) {
                // Cleared under the same lock as the empty test. A caller that adds an entry is
                // therefore either seen by this task or finds false and starts a new one.
                q.draining = false;
                q.idle.notify_all();
                co_return;
            }
            // Moved out so that the lock is released before the push suspends; callers can go on
            // queueing meanwhile.
            next = std::move(q.queued.front());
            q.queued.pop_front();
        }
        auto& [deps, prepared] = *next;
        // Without a `still_current` function the push counts as current. A dropped push clears no
        // marks, so the edit remains pending locally.
        if (deps.still_current && !deps.still_current()) {
            log::at(log::Level::Info, kLogTarget, "[DB] cloud push dropped op:{} (signed out since the edit)",
                    prepared.label);
            continue;
        }
        // Copied because `prepared` is moved into the push and the handler below still needs the
        // name.
        const auto label = prepared.label;
        try {
            co_await push_prepared(std::move(deps), std::move(prepared));
        } catch (const std::exception& e) {
            log::at(log::Level::Warn, kLogTarget, "[DB] cloud push failed op:{} error:{} (sync_status remains pending)",
                    label, e.what());
        }
    }
}

// For an upsert the second part is the prepared pending value, for a delete it is empty. No result
// means that there is nothing to acknowledge, be it another kind of record or a failed
// preparation.
std::optional<SnippetAck> snippet_ack(Database& db, const SyncAction& action) {
    if (const auto* u = std::get_if<SyncAction::Upsert>(&action.action)) {
        const auto* wire = std::get_if<WireSnippet>(&u->data.record);
        if (u->type != WireEntityType::Snippet || wire == nullptr) return std::nullopt;
        auto pending = vault_coverage::prepare_snippet_upsert(db, wire->to_value());
        if (!pending || !*pending) return std::nullopt;
        return SnippetAck{wire->id, std::move(**pending)};
    }
    if (const auto* d = std::get_if<SyncAction::Delete>(&action.action))
        if (d->type == WireEntityType::Snippet) return SnippetAck{d->id, std::nullopt};
    return std::nullopt;
}

}  // namespace

WireIdentity wire_identity_from(const Identity& i) { return WireIdentity::from_identity(i); }

Status mark_entity_pending(Database& db, const SyncAction& action) {
    auto marker = marker_of(action);
    if (!marker) return {};
    if (auto st = db.note_local_edit(); !st) return st;
    // One key per record, such as "coverage_entity_pending:group:g1", so a later edit of the same
    // group takes the place of the earlier marker.
    const auto key = fmt::format("coverage_entity_pending:{}:{}", marker->first, marker->second);
    return db.set_setting(key, action.serialize());
}

std::optional<PreparedPush> prepare_push(Database& db, SyncAction action, std::string label,
                                         const std::optional<std::string>& host_id, bool is_delete) {
    // Without its marker the edit could not be found again after a failed push, so nothing is sent
    // when the marker cannot be stored.
    if (auto st = mark_entity_pending(db, action); !st) {
        log::at(log::Level::Warn, kLogTarget, "[Coverage] Entity queue persistence failed error:{}", st.error());
        return std::nullopt;
    }
    PreparedPush p;
    // Read back after the marker was written, and before `action` is moved away below, since the
    // lookup needs its serialised text.
    p.marker = find_marker(db, action.serialize());
    p.snapshot = host_snapshot(db, host_id, is_delete);
    p.snippet_ack = snippet_ack(db, action);
    p.action = std::move(action);
    p.label = std::move(label);
    return p;
}

rt::Task<void> push_prepared(FollowUp deps, PreparedPush p) {
    Database& db = *deps.db;
    std::vector<SyncAction> batch{p.action};
    auto pushed = co_await deps.push(std::move(batch), deps.token);
    // Returns before the clean-up, so marker, snippet state and host row all stay pending.
    if (!pushed) {
        log::at(log::Level::Warn, kLogTarget, "[DB] cloud push failed op:{} error:{} (sync_status remains pending)",
                p.label, pushed.error());
        co_return;
    }
    log::at(log::Level::Info, kLogTarget, "[DB] cloud push ok op:{}", p.label);
    // Each clean-up only removes what was pushed; a newer edit made meanwhile survives.
    if (p.marker) (void)db.delete_setting_if(p.marker->first, p.marker->second);
    if (const auto& ack = p.snippet_ack) {
        if (auto st = db.apply_settings_batch(ack->first, ack->second); !st)
            log::at(log::Level::Warn, kLogTarget, "[DB] Snippet acknowledgement deferred id:{} error:{}", ack->first,
                    st.error());
    }
    if (p.snapshot) (void)db.settle_pushed_host(*p.snapshot);
}

rt::Task<void> push_after_edit(FollowUp deps, SyncAction action, std::string label, std::optional<std::string> host_id,
                               bool is_delete) {
    auto prepared = prepare_push(*deps.db, std::move(action), std::move(label), host_id, is_delete);
    if (!prepared) co_return;
    co_await push_prepared(std::move(deps), std::move(*prepared));
}

void push_in_background(FollowUp deps, PreparedPush prepared) {
    auto& q = background();
    bool start = false;
    {
        std::lock_guard l(q.m);
        q.queued.emplace_back(std::move(deps), std::move(prepared));
        // Read and set under one lock, so of two callers arriving together only one starts the
        // drain.
        start = !q.draining;
        q.draining = true;
    }
    if (start) rt::spawn(drain_background());
}

// True once no drain is running, false when the limit passes first; pushes still under way are not
// cancelled by that.
bool wait_for_background_pushes(std::chrono::milliseconds limit) {
    auto& q = background();
    std::unique_lock l(q.m);
    return q.idle.wait_for(l, limit, [&] { return !q.draining; });
}

}  // namespace registry

namespace commands::database {

rt::Task<void> push_after_edit(std::shared_ptr<AppState> state, SyncAction action, std::string label,
                               std::optional<std::string> host_id, bool is_delete) {
    registry::FollowUp deps;
    deps.db = state->db;
    deps.token = sync_service::auth_token(*state->auth).value_or("");
    deps.push = [sync = state->sync](std::vector<SyncAction> actions, std::string token) {
        return sync_service::push_status(sync, std::move(actions), std::move(token));
    };
    // The session generation is taken now, at the edit, and compared when the queue reaches the
    // push; a change of session in between drops it. The token above is from the same moment.
    deps.still_current = [auth = state->auth, generation = state->auth->session_generation()] {
        return auth->session_generation() == generation;
    };
    auto prepared = registry::prepare_push(*state->db, std::move(action), std::move(label), host_id, is_delete);
    // The pending marks are written before this line, while the network part runs in the queue, so
    // awaiting this coroutine does not wait for the push.
    if (prepared) registry::push_in_background(std::move(deps), std::move(*prepared));
    co_return;
}

Result<Host> seal_host_commands(Database& db, const VaultService& vault, Host host) {
    auto policy = vault_coverage::read_vault_coverage_file(db);
    if (!policy) return fail(std::move(policy.error()));
    // While the policy does not cover commands the host goes back unchanged and no key is needed.
    if (!vault_coverage::commands_covered(*policy)) return host;
    auto key = vault.key_snapshot();
    if (!key) return fail(std::move(key.error()));
    // Having no key is not an error at this point; the sealing call gets a null pointer and
    // decides what that means for the host.
    const vault::VaultKey* k = *key ? &**key : nullptr;
    auto sealed = command_coverage::seal_host_commands("hosts", WireHost::from_host(host).to_value(), k, true);
    if (!sealed) return fail(std::move(sealed.error()));
    // The command is taken from the sealed form alone. If it is missing there or no string, the
    // field is cleared, so the unsealed text does not linger in the host.
    auto command = sealed->find("startup_command");
    host.startup_command = command != sealed->end() && command->is_string()
                               ? std::optional<std::string>(command->get<std::string>())
                               : std::nullopt;
    // Emptied before the lookup, so a sealed form without "extra" leaves an empty map and not the
    // old entries.
    host.extra.clear();
    if (auto extra = sealed->find("extra"); extra != sealed->end()) {
        if (!extra->is_object()) return fail(json::invalid_type(*extra, "a map"));
        for (const auto& [k2, v] : extra->items()) host.extra.emplace(k2, v);
    }
    return host;
}

}  // namespace commands::database
}  // namespace orv
