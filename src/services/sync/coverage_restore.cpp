/*
 * Rebuilds one host or snippet record from two sources and pushes the result. The service's
 * current record is the base, and the last good copy kept in the settings supplies only the bodies
 * that do not open. restore() runs the whole sequence: gate, sync lock, stored copy, fresh pull,
 * fill, seal, push, then a closing pull. The helpers before it each do one step without
 * suspending, except the gate wrapper. Nothing is pushed until every body has been filled, and the
 * stored copy is deleted only after the push succeeded.
 */
#include "services/sync/coverage_restore.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <set>

#include "services/coverage/command_bodies.hpp"
#include "services/coverage/coverage_policy.hpp"
#include "services/store/database.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/sync/coverage_calls.hpp"
#include "services/sync/push_builder.hpp"
#include "services/sync/sync_gate.hpp"
#include "services/sync/sync_pull.hpp"
#include "services/sync/sync_push.hpp"
#include "services/sync/sync_request.hpp"
#include "services/sync/sync_service.hpp"
#include "services/sync_wire/sync_wire_action.hpp"
#include "services/sync_wire/sync_wire_host.hpp"
#include "services/vault/vault_service.hpp"

namespace orv::vault_coverage {
namespace {

using command_coverage::BodyPath;

// Reported both when the stored last good copy does not parse and when the service's answer holds
// no such record.
constexpr std::string_view kBaselineInvalid = "COVERAGE_BASELINE_INVALID";

std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Yields null instead of failing when the value is no object or has no id, so a malformed element
// simply never equals a string id.
json::Value id_of(const json::Value& v) { return v.is_object() ? v.value("id", json::Value()) : json::Value(); }

// The service's record of `id` in `store`, as received.
std::optional<json::Value> server_copy(const std::vector<json::Value>& raw_pulls, const std::string& store,
                                       const std::string& id) {
    // The answers are searched in order and the first match wins; an answer without an array under
    // this store is passed over.
    for (const auto& raw : raw_pulls) {
        auto list = raw.find(store);
        if (list == raw.end() || !list->is_array()) continue;
        for (const auto& element : *list)
            if (id_of(element) == id) return element;
    }
    return std::nullopt;
}

// Looks through pending hosts and pending snippets alike, whichever store is being restored. The
// restored record is built from the service's copy and would not contain an unsent local edit, so
// such an edit has to be flushed first.
Status refuse_pending(Database& db, const std::string& id) {
    auto hosts = db.get_pending_hosts();
    if (!hosts) return fail(std::move(hosts.error()));
    for (const auto& h : *hosts)
        if (h.id == id) return fail("COVERAGE_FLUSH_REQUIRED");
    auto snippets = db.list_snippet_pending();
    if (!snippets) return fail(std::move(snippets.error()));
    for (const auto& [sid, _] : *snippets)
        if (sid == id) return fail("COVERAGE_FLUSH_REQUIRED");
    return {};
}

// A startup command of the list is found in the last good copy by its id, wherever it stands there.
Result<BodyPath> last_good_path(const json::Value& server, const json::Value& last_good, const BodyPath& path) {
    // Only a path with an index as its third segment points into the startup command list; any
    // other path is the same in both copies and is returned unchanged.
    if (path.size() < 3 || !std::holds_alternative<std::uint64_t>(path[2].v)) return path;
    const auto i = std::get<std::uint64_t>(path[2].v);
    const auto pointer = "/extra/startup_commands"_json_pointer;
    json::Value wanted = nullptr;
    // The index counts in the service's list, so it is first turned into an id. With [a, b] on the
    // service and [b, a] in the last good copy, index 1 gives id b, which is found at index 0, and
    // the returned path carries 0.
    if (server.contains(pointer) && server[pointer].is_array() && i < server[pointer].size())
        wanted = id_of(server[pointer][i]);
    if (!last_good.contains(pointer) || !last_good[pointer].is_array())
        return fail(std::string(command_coverage::kBodyUnavailable));
    const auto& list = last_good[pointer];
    for (std::size_t j = 0; j < list.size(); ++j) {
        if (id_of(list[j]) != wanted) continue;
        BodyPath at = path;
        at[2] = vault::PathSegment::index(j);
        return at;
    }
    return fail(std::string(command_coverage::kBodyUnavailable));
}

// The working copy with every body that does not open filled from the decoded last good copy.
Result<json::Value> fill_unreadable(const std::string& store, const std::string& id, const json::Value& server,
                                    const json::Value& decoded, const vault::VaultKey* key) {
    // Starting from the service's record keeps whatever else changed there since the last good
    // copy was saved.
    json::Value work = server;
    auto paths = command_coverage::command_body_paths(store, server);
    if (!paths) return fail(std::move(paths.error()));
    for (const auto& path : *paths) {
        const json::Value* value = command_coverage::value_at_path(server, path);
        if (value == nullptr || !value->is_string()) continue;
        auto body = vault::split_sealed_value(value->get_ref<const std::string&>(), key, {store, id, path});
        // A body that opens stays exactly as the service sent it.
        if (body.plaintext) continue;
        // From here two paths are in use: the body is read from the last good copy at source and
        // written to the working copy at path.
        auto source = last_good_path(server, decoded, path);
        if (!source) return fail(std::move(source.error()));
        const json::Value* good = command_coverage::value_at_path(decoded, *source);
        // A body that is missing, not text or still a vault reference cannot serve as a
        // replacement. The whole restore then fails, so a partly filled record is never pushed.
        if (good == nullptr || !good->is_string() || is_vault_reference(good->get_ref<const std::string&>()))
            return fail(std::string(command_coverage::kBodyUnavailable));
        if (auto st = command_coverage::set_value_at_path(work, path, *good); !st) return fail(std::move(st.error()));
        // A startup command has an updated_at of its own; it is raised only for the commands that
        // were filled, so untouched ones keep their time.
        if (path.size() >= 3) {
            const auto i = std::get<std::uint64_t>(path[2].v);
            auto& element = work["extra"]["startup_commands"][i];
            element["updated_at"] = restore_bump(now_ms(), element.value("updated_at", json::Value()));
        }
    }
    work["updated_at"] = restore_bump(now_ms(), server.value("updated_at", json::Value()));
    return work;
}

// Passing the record through its wire type means that one which does not deserialize is never
// pushed. Anything but "hosts" is taken as a snippet, which relies on restore() having checked the
// store name.
Result<SyncAction> upsert_of(SyncService& sync, const std::string& store, const json::Value& record) {
    if (store == "hosts") {
        auto host = WireHost::deserialize_value(record);
        if (!host) return fail(std::move(host.error()));
        // The push carries the whole host, credentials included, so it is refused while sealing
        // secrets before sync is turned off.
        if (carries_credential(*host) && !sync_service::encrypt_secrets_before_sync(sync))
            return fail("COVERAGE_CREDENTIAL_SYNC_DISABLED");
        return SyncAction::upsert(WireEntity{std::move(*host)});
    }
    auto snippet = WireSnippet::deserialize_value(record);
    if (!snippet) return fail(std::move(snippet.error()));
    return SyncAction::upsert(WireEntity{std::move(*snippet)});
}

rt::Task<Status> gate(std::shared_ptr<SyncService> sync) {
    if (auto st = co_await vault_rotation::sync_gate(sync); !st) co_return fail(st.error().display());
    co_return Status{};
}

}  // namespace

std::uint64_t restore_bump(std::int64_t now, const json::Value& previous) {
    const std::uint64_t t = now < 0 ? 0 : static_cast<std::uint64_t>(now);
    std::uint64_t next = 1;
    // The unsigned case comes first because an unsigned number also counts as an integer; only
    // there can adding 1 overflow, so only there is the maximum kept as it is.
    if (previous.is_number_unsigned()) {
        const auto p = previous.get<std::uint64_t>();
        next = p == std::numeric_limits<std::uint64_t>::max() ? p : p + 1;
    } else if (previous.is_number_integer() && previous.get<std::int64_t>() >= 0) {
        next = static_cast<std::uint64_t>(previous.get<std::int64_t>()) + 1;
    }
    // With now 1000 and previous 2500 the result is 2501, so a clock running behind still gives a
    // newer version; with now 3000 it is 3000.
    return std::max(t, next);
}

rt::Task<Status> restore(std::shared_ptr<SyncService> sync, std::string store, std::string id) {
    if (store != "hosts" && store != "snippets") co_return fail(std::string(command_coverage::kInvalidShape));
    if (auto probed = co_await vault_rotation::probe_generation(sync); !probed)
        co_return fail(probed.error().display());
    // Passed before waiting for the lock, again once it is held and again after the pull, because
    // the vault's state can change during each of those waits.
    if (auto st = co_await gate(sync); !st) co_return st;
    auto held = co_await sync->sync_lock().lock();
    if (!held) co_return fail("COVERAGE_BUSY");
    if (auto st = co_await gate(sync); !st) co_return st;
    auto& db = *sync->db();
    const std::string last_good_key = fmt::format("coverage_last_good:{}:{}", store, id);
    auto stored = db.get_setting(last_good_key);
    if (!stored) co_return fail(std::move(stored.error()));
    if (!*stored) co_return fail(std::string(command_coverage::kBodyUnavailable));
    auto last_good = json::parse_strict(**stored);
    if (!last_good) co_return fail(std::string(kBaselineInvalid));

    SyncRequest request;
    request.actions.push_back(SyncAction{SyncAction::Pull{}});
    auto answer = co_await sync_service::coverage_request(sync, std::move(request), "");
    if (!answer) co_return fail(answer.error().display());
    if (auto events = co_await vault_rotation::emit_generation_events(sync, answer->response.data); !events)
        co_return fail(events.error().display());
    if (auto st = co_await gate(sync); !st) co_return st;
    // The same key snapshot opens the old bodies and seals the new ones. k points into key and is
    // null when there is no vault key, so key must outlive every use of it.
    auto key = sync->vault()->key_snapshot();
    if (!key) co_return fail(std::move(key.error()));
    const vault::VaultKey* k = *key ? &**key : nullptr;
    auto server = server_copy(sync_service::raw_pull_items(answer->body), store, id);
    if (!server) co_return fail(std::string(kBaselineInvalid));
    // Placed after the pull because an edit may arrive while that is awaited; the coroutine does
    // not suspend again between this check and the push.
    if (auto st = refuse_pending(db, id); !st) co_return st;

    // The last good copy may itself hold sealed bodies, so they are decoded before any of them is
    // used as a replacement.
    auto decoded = command_coverage::decode_command_bodies(store, *last_good, k);
    if (!decoded) co_return fail(std::move(decoded.error()));
    auto work = fill_unreadable(store, id, *server, *decoded, k);
    if (!work) co_return fail(std::move(work.error()));
    auto policy = read_vault_coverage_file(db);
    if (!policy) co_return fail(std::move(policy.error()));
    auto sealed = command_coverage::seal_host_commands(store, *work, k, commands_covered(*policy));
    if (!sealed) co_return fail(std::move(sealed.error()));
    auto action = upsert_of(*sync, store, *sealed);
    if (!action) co_return fail(std::move(action.error()));

    std::vector<SyncAction> batch{std::move(*action)};
    const auto token = sync_service::auth_token(*sync->auth()).value_or("");
    if (auto pushed = co_await sync_service::push_payload_builder(sync, std::move(batch), sync->vault()->vault_id(),
                                                                  token, false);
        !pushed)
        co_return fail(pushed.error().display());
    // Deleted only now, so that a failed push leaves the copy in place for another attempt.
    if (auto st = db.delete_setting(last_good_key); !st) co_return st;
    // Read again after the push, so that a host edited in the meantime is also handed to the
    // closing pull as preserved.
    auto pending = db.get_pending_hosts();
    if (!pending) co_return fail(std::move(pending.error()));
    std::set<std::string> preserved;
    for (const auto& h : *pending) preserved.insert(h.id);
    if (auto pulled = co_await sync_service::pull_internal(sync, token, std::move(preserved)); !pulled)
        co_return fail(pulled.error().display());
    sync_service::emit_logged(*sync, "sync:pullCompleted", json::Value(nullptr));
    co_return Status{};
}

}  // namespace orv::vault_coverage
