#include "services/sync/coverage_recovery.hpp"

#include <chrono>
#include <limits>
#include <set>

#include "filelog/log.hpp"
#include "services/coverage/coverage_policy.hpp"
#include "services/coverage/recovery_merge.hpp"
#include "services/store/database.hpp"
#include "services/sync/cloud_vault.hpp"
#include "services/sync/coverage_calls.hpp"
#include "services/sync/push_builder.hpp"
#include "services/sync/sync_pull.hpp"
#include "services/sync/sync_push.hpp"
#include "services/sync/sync_request.hpp"
#include "services/sync/sync_service.hpp"
#include "services/sync_wire/sync_wire_action.hpp"
#include "services/sync_wire/sync_wire_host.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault_crypto/vault_bytes.hpp"

namespace orv::vault_coverage {
namespace {

constexpr std::string_view kAccountChanged = "COVERAGE_ACCOUNT_CHANGED";
constexpr std::string_view kEditsChanged = "COVERAGE_EDITS_CHANGED";
constexpr std::string_view kPlanKey = "coverage_recovery_plan";

using command_coverage::OptValue;

std::uint64_t now_ms() {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

OptValue present(const json::Value& v) { return v.is_null() ? OptValue() : OptValue(v); }
json::Value or_null(const OptValue& v) { return v ? *v : json::Value(nullptr); }
json::Value member_or_null(const json::Value& object, const char* key) {
    return object.is_object() ? object.value(key, json::Value()) : json::Value();
}

std::optional<std::uint64_t> unsigned_at(const json::Value& object, const char* key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(key);
    if (it == object.end() || !it->is_number_unsigned()) return std::nullopt;
    return it->get<std::uint64_t>();
}

std::uint64_t plus_one(std::uint64_t v) { return v == std::numeric_limits<std::uint64_t>::max() ? v : v + 1; }

// What one run holds.
struct Replay {
    std::shared_ptr<SyncService> sync;
    bool keep_mine = false;
    bool keep_both = false;
    sync_service::Who who;
    std::string epoch;
    vault::VaultKey key = vault::VaultKey::format1(vault::Key32());
    std::vector<json::Value> raw_pulls;
    const SyncActionResult::Pull* pull = nullptr;
    std::vector<json::Value> records;

    Database& db() const { return *sync->db(); }
};

// The service's version of one entity: the raw pull item as received, else the typed one, else null.
json::Value theirs_of(const Replay& r, const std::string& store, const std::string& id) {
    for (const auto& raw : r.raw_pulls) {
        auto list = raw.find(store);
        if (list == raw.end() || !list->is_array()) continue;
        for (const auto& element : *list)
            if (member_or_null(element, "id") == id) return element;
    }
    if (store == "hosts") {
        for (const auto& h : r.pull->hosts)
            if (h.id == id) return h.to_value();
    } else {
        for (const auto& s : r.pull->snippets)
            if (s.id == id) return s.to_value();
    }
    return nullptr;
}

Status add_record(Replay& r, const std::string& store, const std::string& id, json::Value mine) {
    auto base = load_raw_baseline(r.db(), store, id);
    if (!base) return fail(std::move(base.error()));
    // A stored baseline "null" counts as none.
    const json::Value base_value = *base ? **base : json::Value(nullptr);
    json::Value theirs = theirs_of(r, store, id);
    json::Value merged = theirs;
    if (r.keep_mine) {
        auto m =
            command_coverage::merge_for_recovery(store, present(base_value), present(mine), present(theirs), r.key);
        if (!m) return fail(std::move(m.error()));
        merged = or_null(*m);
    }
    r.records.push_back(json::Value{{"store", store},
                                    {"id", id},
                                    {"mine", std::move(mine)},
                                    {"base", base_value},
                                    {"theirs", std::move(theirs)},
                                    {"merged", std::move(merged)}});
    return {};
}

Result<json::Value> host_mine(const Host& h) {
    if (h.sync_status == 2) return json::Value(nullptr);
    return WireHost::from_host(h).to_value();
}

Status build_records(Replay& r) {
    auto hosts = r.db().get_pending_hosts();
    if (!hosts) return fail(std::move(hosts.error()));
    for (const auto& h : *hosts) {
        auto mine = host_mine(h);
        if (!mine) return fail(std::move(mine.error()));
        if (auto st = add_record(r, "hosts", h.id, std::move(*mine)); !st) return st;
    }
    auto snippets = r.db().list_snippet_pending();
    if (!snippets) return fail(std::move(snippets.error()));
    for (const auto& [id, value] : *snippets)
        if (auto st = add_record(r, "snippets", id, or_null(value)); !st) return st;
    return {};
}

Result<std::vector<json::Value>> saved_plan(const Replay& r) {
    auto text = r.db().get_setting(kPlanKey);
    if (!text) return fail(std::move(text.error()));
    if (!*text) return std::vector<json::Value>();
    auto parsed = json::parse_strict(**text);
    if (!parsed || !parsed->is_array()) return fail(std::string(kQueueInvalid));
    return std::vector<json::Value>(parsed->begin(), parsed->end());
}

// A fork pushed by an earlier, failed run keeps its id, so a retry does not push a second copy.
std::string fork_id_for(const std::vector<json::Value>& saved, const json::Value& record) {
    for (const auto& entry : saved) {
        const bool same = member_or_null(entry, "store") == record["store"] &&
                          member_or_null(entry, "id") == record["id"] &&
                          member_or_null(entry, "mine") == record["mine"];
        if (!same) continue;
        const auto id = member_or_null(member_or_null(entry, "fork"), "id");
        if (id.is_string()) return id.get<std::string>();
        break;
    }
    return vault::new_uuid_v4();
}

Status add_forks(Replay& r) {
    auto saved = saved_plan(r);
    if (!saved) return fail(std::move(saved.error()));
    for (auto& record : r.records) {
        if (!record["mine"].is_null()) {
            if (!record["store"].is_string()) return fail(std::string(kQueueInvalid));
            auto fork = command_coverage::rekey_record(record["store"].get<std::string>(), record["mine"],
                                                       fork_id_for(*saved, record), r.key);
            if (!fork) return fail(std::move(fork.error()));
            (*fork)["updated_at"] = now_ms();
            record["fork"] = std::move(*fork);
        }
        record["merged"] = record["theirs"];
    }
    return {};
}

// Mine must reach the service as newer than theirs, record and changed startup commands alike.
void bump_merged_times(json::Value& record) {
    json::Value& merged = record["merged"];
    const json::Value& theirs = record["theirs"];
    const auto their_time = unsigned_at(theirs, "updated_at");
    std::uint64_t t = std::max(now_ms(), their_time ? plus_one(*their_time) : 1);
    if (auto own = unsigned_at(merged, "updated_at")) t = std::max(t, *own);
    merged["updated_at"] = t;
    // `contains` first: reading through the pointer throws when another writer made `extra` an array.
    const auto pointer = "/extra/startup_commands"_json_pointer;
    const json::Value their_list = theirs.contains(pointer) ? theirs.at(pointer) : json::Value();
    if (!their_list.is_array()) return;
    if (!merged.contains(pointer) || !merged[pointer].is_array()) return;
    for (auto& element : merged[pointer]) {
        const json::Value id = member_or_null(element, "id");
        for (const auto& match : their_list) {
            if (member_or_null(match, "id") != id) continue;
            const bool same = member_or_null(element, "command") == member_or_null(match, "command") &&
                              member_or_null(element, "name") == member_or_null(match, "name");
            if (!same && element.is_object()) {
                const auto when = unsigned_at(match, "updated_at");
                element["updated_at"] = when ? std::max(t, plus_one(*when)) : t;
            }
            break;
        }
    }
}

Status same_account(const Replay& r) {
    if (sync_service::who(*r.sync->auth()) != r.who) return fail(std::string(kAccountChanged));
    return {};
}

Result<std::optional<SyncAction>> push_action(const Replay& r, const json::Value& record) {
    const json::Value value = r.keep_both ? member_or_null(record, "fork") : record["merged"];
    const std::string store = record["store"].get<std::string>();
    const auto type = store == "hosts" ? WireEntityType::Host : WireEntityType::Snippet;
    if (value.is_null()) {
        if (r.keep_both) return std::optional<SyncAction>();
        return std::optional<SyncAction>(SyncAction::remove(type, record["id"].get<std::string>()));
    }
    if (store == "hosts") {
        auto host = WireHost::deserialize_value(value);
        if (!host) return fail(std::move(host.error()));
        if (carries_credential(*host) && !sync_service::encrypt_secrets_before_sync(*r.sync))
            return fail("COVERAGE_CREDENTIAL_SYNC_DISABLED");
        return std::optional<SyncAction>(SyncAction::upsert(WireEntity{std::move(*host)}));
    }
    auto snippet = WireSnippet::deserialize_value(value);
    if (!snippet) return fail(std::move(snippet.error()));
    return std::optional<SyncAction>(SyncAction::upsert(WireEntity{std::move(*snippet)}));
}

rt::Task<Status> push_records(const Replay& r) {
    const auto token = sync_service::auth_token(*r.sync->auth()).value_or("");
    for (const auto& record : r.records) {
        if (auto st = same_account(r); !st) co_return st;
        if (!record["store"].is_string() || !record["id"].is_string()) co_return fail(std::string(kQueueInvalid));
        auto action = push_action(r, record);
        if (!action) co_return fail(std::move(action.error()));
        if (!*action) continue;
        std::vector<SyncAction> batch{std::move(**action)};
        auto pushed = co_await sync_service::push_payload_builder(r.sync, std::move(batch), r.sync->vault()->vault_id(),
                                                                  token, false);
        if (!pushed) co_return fail(pushed.error().display());
    }
    co_return Status{};
}

// No local version may have moved since the records were built.
Status recheck_edits(const Replay& r) {
    auto hosts = r.db().get_pending_hosts();
    if (!hosts) return fail(std::move(hosts.error()));
    auto snippets = r.db().list_snippet_pending();
    if (!snippets) return fail(std::move(snippets.error()));
    for (const auto& record : r.records) {
        if (!record["id"].is_string()) return fail(std::string(kQueueInvalid));
        const auto& id = record["id"].get_ref<const std::string&>();
        const json::Value mine = member_or_null(record, "mine");
        if (record["store"] == "hosts") {
            json::Value now = nullptr;
            for (const auto& h : *hosts)
                if (h.id == id && h.sync_status != 2) now = WireHost::from_host(h).to_value();
            if (now != mine) return fail(std::string(kEditsChanged));
            continue;
        }
        bool found = false;
        for (const auto& [sid, value] : *snippets)
            if (sid == id) {
                found = true;
                if (or_null(value) != mine) return fail(std::string(kEditsChanged));
            }
        if (!found) return fail(std::string(kEditsChanged));
    }
    return {};
}

Status store_forks(const Replay& r) {
    for (const auto& record : r.records) {
        const auto fork = member_or_null(record, "fork");
        if (!fork.is_object()) continue;
        if (member_or_null(record, "store") == "hosts") {
            auto host = WireHost::deserialize_value(fork);
            if (!host) return fail(std::move(host.error()));
            if (auto st = r.db().upsert_synced_host(*host); !st) return st;
        } else {
            auto snippet = WireSnippet::deserialize_value(fork);
            if (!snippet) return fail(std::move(snippet.error()));
            if (auto st = r.db().upsert_synced_snippet(*snippet); !st) return st;
        }
    }
    return {};
}

rt::Task<void> refresh(const Replay& r) {
    std::set<std::string> pending;
    if (auto hosts = r.db().get_pending_hosts())
        for (const auto& h : *hosts) pending.insert(h.id);
    const auto token = sync_service::auth_token(*r.sync->auth()).value_or("");
    if (auto pulled = co_await sync_service::pull_internal(r.sync, token, std::move(pending)); !pulled)
        log::at(log::Level::Warn, kLogTarget, "[Coverage] Recovery replay saved, refresh deferred error:{}",
                pulled.error().display());
}

// Steps up to the saved plan: everything the pushes and the local apply need.
rt::Task<Status> plan(Replay& r) {
    auto required = r.db().get_setting("coverage_recovery_required");
    if (!required) co_return fail(std::move(required.error()));
    if (*required != "true") co_return fail("COVERAGE_NO_RECOVERY");
    auto epoch = r.db().get_setting("coverage_edit_epoch");
    if (!epoch) co_return fail(std::move(epoch.error()));
    r.epoch = epoch->value_or("0");

    SyncRequest request;
    request.actions.push_back(SyncAction{SyncAction::Pull{}});
    auto answer = co_await sync_service::coverage_request(r.sync, std::move(request), "");
    if (!answer) co_return fail(answer.error().display());
    if (auto events = co_await vault_rotation::emit_generation_events(r.sync, answer->response.data); !events)
        co_return fail(events.error().display());
    auto key = r.sync->vault()->held_key();
    if (!key) co_return fail(std::move(key.error()));
    r.key = std::move(*key);
    auto policy = read_vault_coverage_file(r.db());
    if (!policy) co_return fail(std::move(policy.error()));
    if (!commands_covered(*policy)) co_return fail("COVERAGE_INVALID_STATE");
    auto operation = r.db().get_setting("coverage_operation_v1");
    if (!operation) co_return fail(std::move(operation.error()));
    if (vault_rotation::cloud_state_snapshot(*r.sync).rotating || *operation) co_return fail("COVERAGE_BUSY");

    r.pull = answer->response.pull();
    if (r.pull == nullptr) co_return fail(std::string(kInvalidResponse));
    r.raw_pulls = sync_service::raw_pull_items(answer->body);
    if (auto st = build_records(r); !st) co_return st;
    if (r.keep_both)
        if (auto st = add_forks(r); !st) co_return st;
    if (r.keep_mine)
        for (auto& record : r.records)
            if (!record["merged"].is_null()) bump_merged_times(record);
    json::Value list = json::Value::array();
    for (const auto& record : r.records) list.push_back(record);
    // The pull answer dies with this frame; nothing after this step reads it.
    r.pull = nullptr;
    co_return r.db().set_setting(kPlanKey, json::compact(list));
}

}  // namespace

rt::Task<Status> recovery_replay(std::shared_ptr<SyncService> sync, bool keep_mine, bool keep_both) {
    auto held = co_await sync->sync_lock().lock();
    if (!held) co_return fail("COVERAGE_BUSY");
    Replay r;
    r.sync = sync;
    r.keep_both = keep_both;
    r.keep_mine = keep_mine && !keep_both;
    r.who = sync_service::who(*sync->auth());
    if (auto st = co_await plan(r); !st) co_return st;
    if (r.keep_mine || r.keep_both)
        if (auto st = co_await push_records(r); !st) co_return st;
    if (auto st = recheck_edits(r); !st) co_return st;
    if (auto st = same_account(r); !st) co_return st;
    auto db = sync->db();
    auto job = [db, records = r.records, epoch = r.epoch]() { return db->apply_recovery_plan(records, epoch); };
    if (auto st = co_await rt::spawn_blocking(std::move(job)); !st) co_return st;
    if (auto st = store_forks(r); !st) co_return st;
    co_await refresh(r);
    sync_service::emit_logged(*sync, "sync:pullCompleted", json::Value(nullptr));
    co_return Status{};
}

}  // namespace orv::vault_coverage
