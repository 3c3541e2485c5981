/*
 * Drives one coverage operation from a single chain of coroutines that share a `Run`, whose
 * `record` is the JSON kept in the settings. `migrate` takes the permit, `start` loads the key,
 * the account and the record, and for "begin" `prepare` cleans up local data and builds a new
 * record. `run_operation` then asks the service where the operation stands and enters at the
 * matching step: begin, fields, commit, abort, or just the final pull. Account, key and local
 * edits can change while a coroutine is suspended, so the checks on them are repeated between
 * requests instead of being made once.
 */
#include "flows/coverage_migration.hpp"

#include <chrono>
#include <limits>
#include <set>
#include <utility>
#include <vector>

#include "flows/vault_flows.hpp"
#include "services/auth/auth_service.hpp"
#include "services/coverage/command_bodies.hpp"
#include "services/coverage/coverage_policy.hpp"
#include "services/coverage/inventory_items.hpp"
#include "services/coverage/operation_secret.hpp"
#include "services/store/database.hpp"
#include "services/sync/coverage_calls.hpp"
#include "services/sync/sync_pull.hpp"
#include "services/sync/sync_push.hpp"
#include "services/sync/sync_request.hpp"
#include "services/sync/sync_service.hpp"
#include "services/sync_wire/sync_wire_host.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault_crypto/vault_bytes.hpp"

namespace orv::vault_coverage {
namespace {

constexpr std::string_view kAccountChanged = "COVERAGE_ACCOUNT_CHANGED";
constexpr std::string_view kFlushRequired = "COVERAGE_FLUSH_REQUIRED";
constexpr std::string_view kOwnerChanged = "COVERAGE_OPERATION_OWNER_CHANGED";
constexpr std::string_view kGenerationMismatch = "vault_generation_mismatch";

// What one run holds from its start to its end.
struct Run {
    std::shared_ptr<AppState> state;
    std::shared_ptr<SyncService> sync;
    std::string action;
    bool confirm_scalar = false;
    // The key held when the run started. `same_key` compares the vault's present key with it, so
    // one operation is not sealed partly under one key and partly under another.
    vault::VaultKey key;
    // Account and session as they were at the start. `start` refuses a run that lacks either,
    // which is why later code dereferences `who.account` without a test.
    sync_service::Who who;
    json::Value record;  // null while no operation exists

    Database& db() const { return *state->db; }
};

// Wall clock time, because it is compared with stored `updated_at` values. It can step backwards,
// which `bumped_time` absorbs.
std::int64_t now_ms() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
}

// Answers null for a non-object as well as for a missing key, so replies of unknown shape can be
// probed without an exception. The pointer refers into `v` and must not outlive it.
const json::Value* member(const json::Value& v, const char* key) {
    if (!v.is_object()) return nullptr;
    auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}

// A member of the stored record, null when absent (the record is read back from the settings).
json::Value field(const Run& run, const char* key) { return run.record.value(key, json::Value()); }

// A missing member is not equal to a null one: a record without "vault_id" fails the comparison
// even when the expected value is null.
bool member_is(const json::Value& v, const char* key, const json::Value& expected) {
    const auto* m = member(v, key);
    return m != nullptr && *m == expected;
}

// Compares the whole `Who`, so a changed session counts as a change just as a changed account
// does.
Status account_check(const Run& run) {
    if (sync_service::who(*run.sync->auth()) != run.who) return fail(std::string(kAccountChanged));
    return {};
}

// A vault that cannot give its key reports its own error; the mismatch code means that a key is
// held but is another one.
Status same_key(const Run& run) {
    auto now = run.state->vault->held_key();
    if (!now) return fail(std::move(now.error()));
    if (!now->same_as(run.key)) return fail(std::string(kGenerationMismatch));
    return {};
}

// The whole record sits under one settings key, so there is room for a single operation at a time.
Status persist(const Run& run) { return run.db().set_setting(kOperationKey, json::compact(run.record)); }

// Memory changes before the settings do. A failed write is returned and the callers end the run on
// it, so nothing goes on with a flag that was not stored.
Status set_committing(Run& run, bool committing) {
    run.record["committing"] = committing;
    return persist(run);
}

// No local change may wait and a fresh pull must have seen the account.
Status ready_to_send(const Run& run) {
    auto clean = run.db().coverage_is_clean();
    if (!clean) return fail(std::move(clean.error()));
    if (!*clean || sync_service::get_state(*run.sync).pending_settings_push) return fail(std::string(kFlushRequired));
    return {};
}

// "begin" gives the service the hash of the secret; the later calls show the secret itself beside
// the id, which ties them to the operation opened with that hash.
json::Value proof(const Run& run) {
    return json::Value{{"operation_id", field(run, "operation_id")}, {"secret", field(run, "secret")}};
}

// `run` can be a plain reference in these coroutines because `migrate` holds the object in its own
// frame and awaits the whole chain.
rt::Task<Result<json::Value>> call(const Run& run, json::Value body, std::string op) {
    co_return co_await coverage_http(run.sync, std::move(body), std::move(op));
}

// The record must name this device across restarts: the sync client id is drawn anew at every start, so a
// record written before a crash could be neither resumed nor aborted under it. The installation's device id
// stays.
std::string device_of(const Run& run) {
    const auto& device = run.sync->device_id();
    return device.empty() ? run.sync->client_id() : device;
}

// Asked for anew before a pull instead of being kept in `Run`, so a token renewed during the run
// is picked up. Without one, the empty string is passed on.
std::string token(const Run& run) { return sync_service::auth_token(*run.sync->auth()).value_or(""); }

// ---- preparation ----

struct Affected {
    Host host;
    // The complete wire form after folding, although `store_folded` takes just its `extra` back
    // into the host.
    json::Value folded;
};

// Writes nothing, so `prepare` can call it twice: first to find the hosts that folding would
// change, then after the flush to see that none is left. A host is listed when its folded JSON
// differs from its present JSON.
Result<std::vector<Affected>> fold_hosts(const Run& run) {
    auto hosts = run.db().get_all_hosts();
    if (!hosts) return fail(std::move(hosts.error()));
    std::vector<Affected> affected;
    for (auto& host : *hosts) {
        const json::Value wire = WireHost::from_host(host).to_value();
        auto folded = command_coverage::fold_scalar_command(wire, &run.key);
        if (!folded) return fail(std::move(folded.error()));
        // A trial run: the sealed value is dropped and just a failure counts. A host that cannot
        // be sealed thus stops the run before an operation is opened with the service.
        if (auto sealed = command_coverage::seal_host_commands("hosts", *folded, &run.key, true); !sealed)
            return fail(std::move(sealed.error()));
        if (*folded != wire) affected.push_back({std::move(host), std::move(*folded)});
    }
    return affected;
}

Status store_folded(const Run& run, Affected& a) {
    const auto* extra = member(a.folded, "extra");
    if (extra == nullptr || !extra->is_object())
        return fail(json::invalid_type(extra ? *extra : json::Value(), "a map"));
    // Replaced, not merged, so that a key which folding removed does not survive in the host.
    a.host.extra.clear();
    for (const auto& [k, v] : extra->items()) a.host.extra.emplace(k, v);
    // The edit is noted before the row is written; if noting fails, the stored host stays as it
    // was.
    if (auto st = run.db().note_local_edit(); !st) return st;
    a.host.updated_at = bumped_time(a.host.updated_at, now_ms());
    return run.db().update_host(a.host);
}

// The same trial sealing as for hosts, but without folding: snippets are tested here and not
// changed.
Status check_snippets(const Run& run) {
    auto snippets = run.db().list_snippets();
    if (!snippets) return fail(std::move(snippets.error()));
    for (const auto& s : *snippets) {
        const json::Value wire = command_coverage::wire_snippet_from(s).to_value();
        if (auto sealed = command_coverage::seal_host_commands("snippets", wire, &run.key, true); !sealed)
            return fail(std::move(sealed.error()));
    }
    return {};
}

// Runs the "begin" preparation; a value is the confirmation request to answer instead of running.
rt::Task<Result<std::optional<json::Value>>> prepare(Run& run) {
    using Out = Result<std::optional<json::Value>>;
    // Local edits go out first. The flush suspends, so key and account are compared again right
    // after it, and the clean check catches edits that came in meanwhile.
    if (auto st = co_await flush(run.sync); !st) co_return Out(fail(std::move(st.error())));
    if (auto st = same_key(run); !st) co_return Out(fail(std::move(st.error())));
    if (auto st = account_check(run); !st) co_return Out(fail(std::move(st.error())));
    if (auto st = ready_to_send(run); !st) co_return Out(fail(std::move(st.error())));
    if (auto pulled = co_await sync_service::pull(run.sync, token(run)); !pulled)
        co_return Out(fail(pulled.error().display()));
    auto status_now = co_await status(run.sync);
    if (!status_now) co_return Out(fail(std::move(status_now.error())));
    // An absent readiness, or a `ready` that is anything but the boolean true, counts as not
    // ready.
    const auto* readiness = member(*status_now, "readiness");
    if (readiness == nullptr || !member_is(*readiness, "ready", true))
        co_return Out(fail("COVERAGE_DEVICES_NOT_READY"));

    auto affected = fold_hosts(run);
    if (!affected) co_return Out(fail(std::move(affected.error())));
    // No host has been rewritten and no record exists yet, so the caller can show this list and
    // simply call "begin" again with `confirm_scalar` set.
    if (!affected->empty() && !run.confirm_scalar) {
        json::Value hosts = json::Value::array();
        for (const auto& a : *affected) hosts.push_back(json::Value{{"id", a.host.id}, {"label", a.host.label}});
        co_return Out(json::Value{{"hosts", std::move(hosts)}, {"state", "scalar_confirmation"}});
    }
    for (auto& a : *affected)
        if (auto st = store_folded(run, a); !st) co_return Out(fail(std::move(st.error())));
    if (!affected->empty()) {
        // The rewritten hosts have to reach the service before the operation opens. Folding is
        // then tried once more on what is stored now; a host that would still change means that
        // something else altered it or that folding does not settle, and the run stops.
        if (auto st = co_await flush(run.sync); !st) co_return Out(fail(std::move(st.error())));
        auto again = fold_hosts(run);
        if (!again) co_return Out(fail(std::move(again.error())));
        if (!again->empty()) co_return Out(fail(std::string(command_coverage::kScalarConflict)));
    }
    if (auto st = check_snippets(run); !st) co_return Out(fail(std::move(st.error())));

    // The record below binds the operation to `run.who.account`, so the account is compared once
    // more after the last suspension.
    if (auto st = account_check(run); !st) co_return Out(fail(std::move(st.error())));
    auto [secret, hash] = generate_secret_and_hash();
    auto vault_id = run.state->vault->vault_id();
    // Account, client id and vault id are what `owner_check` compares later. An absent vault id is
    // stored as an explicit null so that it can match again. "begun" is left out until the service
    // knows the operation.
    run.record = json::Value{{"account", *run.who.account},
                             {"client_id", device_of(run)},
                             {"committing", false},
                             {"confirm_scalar", run.confirm_scalar},
                             {"operation_id", vault::new_uuid_v4()},
                             {"secret", std::move(secret)},
                             {"secret_hash", std::move(hash)},
                             {"vault_id", vault_id ? json::Value(*vault_id) : json::Value(nullptr)}};
    // Stored before "begin" is sent: a crash between the two leaves the id and the secret behind,
    // and the operation can still be resumed or aborted.
    if (auto st = persist(run); !st) co_return Out(fail(std::move(st.error())));
    co_return Out(std::optional<json::Value>());
}

// ---- the run ----

Status owner_check(const Run& run) {
    auto vault_id = run.state->vault->vault_id();
    const json::Value current_vault = vault_id ? json::Value(*vault_id) : json::Value(nullptr);
    // All three must match, so a record made under another account, on another device or for
    // another vault is neither resumed nor aborted here.
    const bool same = member_is(run.record, "account", json::Value(*run.who.account)) &&
                      member_is(run.record, "client_id", json::Value(device_of(run))) &&
                      member_is(run.record, "vault_id", current_vault);
    if (!same) return fail(std::string(kOwnerChanged));
    return {};
}

rt::Task<Status> finishing_pull(const Run& run) {
    auto pending = run.db().get_pending_hosts();
    if (!pending) co_return fail(std::move(pending.error()));
    std::set<std::string> preserved;
    // Hosts with unsent edits are collected just before the pull and named to it, since edits may
    // have been made while the operation ran.
    for (const auto& h : *pending) preserved.insert(h.id);
    if (auto pulled = co_await sync_service::pull_internal(run.sync, token(run), std::move(preserved)); !pulled)
        co_return fail(pulled.error().display());
    co_return Status{};
}

rt::Task<Result<json::Value>> finish(const Run& run, json::Value commit_data) {
    if (auto st = account_check(run); !st) co_return fail(std::move(st.error()));
    if (auto st = co_await finishing_pull(run); !st) co_return fail(std::move(st.error()));
    // Deleted only after the pull has succeeded. If the pull fails the record stays, and the next
    // resume finds coverage active and comes back here through `finish_after_commit`.
    if (auto st = run.db().delete_setting(kOperationKey); !st) co_return fail(std::move(st.error()));
    sync_service::emit_logged(*run.sync, "sync:pullCompleted", json::Value(nullptr));
    co_return commit_data;
}

// The service switched coverage on already: its commit answer must name this operation.
rt::Task<Result<json::Value>> finish_after_commit(const Run& run) {
    // The commit is sent again with the same proof to obtain its answer. The check is strict: a
    // policy at revision 2, or an answer naming another operation, is refused and the record
    // stays.
    auto committed = co_await call(run, proof(run), "commit");
    if (!committed) co_return committed;
    const auto* policy = member(*committed, "vault_coverage");
    const bool named = member_is(*committed, "operation_id", field(run, "operation_id")) && policy != nullptr &&
                       member_is(*policy, "revision", 1) && member_is(*policy, "state", "active");
    if (!named) co_return fail(std::string(kInvalidResponse));
    co_return co_await finish(run, std::move(*committed));
}

rt::Task<Result<json::Value>> abort_operation(const Run& run) {
    auto aborted = co_await call(run, proof(run), "abort");
    // If the service has expired the operation or does not know it, there is nothing left to abort
    // there, so these two errors still lead to clearing the local record. Other errors keep it for
    // another try.
    if (!aborted && aborted.error() != "vault_coverage_expired" && aborted.error() != "coverage_operation_not_found")
        co_return fail(std::move(aborted.error()));
    if (auto st = account_check(run); !st) co_return fail(std::move(st.error()));
    if (auto st = run.db().delete_setting(kOperationKey); !st) co_return fail(std::move(st.error()));
    co_return json::Value{{"state", "aborted"}};
}

// No position is stored between runs: a resumed operation fetches a new inventory and starts again
// at its first item.
rt::Task<Status> send_fields(const Run& run) {
    if (auto st = account_check(run); !st) co_return st;
    auto inventory = co_await call(run, proof(run), "inventory");
    if (!inventory) co_return fail(std::move(inventory.error()));
    const auto* listed = member(*inventory, "inventory");
    if (listed == nullptr || !listed->is_array()) co_return fail(std::string(kInvalidResponse));
    // The whole list is validated and all items are built before the first batch goes out, so a
    // bad entry stops the run with no fields sent.
    if (auto st = validate_inventory(*listed, run.key); !st) co_return st;
    auto items = build_fields_items(*listed, run.key);
    if (!items) co_return fail(std::move(items.error()));
    // With 250 items and batches of 100 the ranges are 0 to 99, 100 to 199 and 200 to 249; an
    // empty list sends no request. The ranges do not overlap, so moving the items out is fine.
    for (std::size_t at = 0; at < items->size(); at += kFieldsBatch) {
        // Repeated for each batch because the account or the key may have changed while the
        // previous one was being sent.
        if (auto st = account_check(run); !st) co_return st;
        if (auto st = same_key(run); !st) co_return st;
        json::Value body = proof(run);
        body["items"] = json::Value::array();
        for (std::size_t i = at; i < std::min(items->size(), at + kFieldsBatch); ++i)
            body["items"].push_back(std::move((*items)[i]));
        if (auto sent = co_await call(run, std::move(body), "fields"); !sent) co_return fail(std::move(sent.error()));
    }
    co_return Status{};
}

// Reached only with "committing" stored as true. If the answer is lost or refused the record keeps
// that flag, so the next run repeats the commit instead of sending fields again.
rt::Task<Result<json::Value>> commit(const Run& run) {
    auto committed = co_await call(run, proof(run), "commit");
    if (!committed) co_return committed;
    const auto* raw_policy = member(*committed, "vault_coverage");
    auto policy = raw_policy ? policy_from_json(*raw_policy) : std::nullopt;
    if (!policy) co_return fail(std::string(kInvalidResponse));
    if (auto st = validate_policy(*policy); !st) co_return fail(std::move(st.error()));
    // Unlike `finish_after_commit`, this takes any valid policy that covers commands, without
    // fixing its revision, but the answer must still name this operation.
    if (!commands_covered(*policy) || !member_is(*committed, "operation_id", field(run, "operation_id")))
        co_return fail(std::string(kInvalidResponse));
    co_return co_await finish(run, std::move(*committed));
}

// Brings the record's `committing` in line with what the service reports.
Status reconcile_committing(Run& run, const json::Value& server_op, const json::Value& coverage) {
    const bool committing = member_is(run.record, "committing", true);
    if (member_is(server_op, "state", "committing")) {
        if (auto st = set_committing(run, true); !st) return st;
    } else if (member_is(server_op, "state", "staging") && committing) {
        // The flag is stored before the commit request leaves, so a request that never arrived
        // leaves it true while the service is still staging. Lowering it makes sending fields and
        // aborting possible again.
        if (auto st = set_committing(run, false); !st) return st;
    }
    const auto* op_id = member(server_op, "operation_id");
    const bool no_operation = op_id == nullptr || !op_id->is_string();
    // No operation and coverage disabled means that the commit did not take effect. With the flag
    // lowered an abort can clear the record, while a resume of a begun operation ends in
    // "vault_coverage_expired".
    if (member_is(run.record, "committing", true) && no_operation && member_is(coverage, "state", "disabled"))
        return set_committing(run, false);
    return {};
}

rt::Task<Result<json::Value>> run_operation(Run& run) {
    if (run.record.is_null()) co_return fail("COVERAGE_NO_OPERATION");
    // Held until this coroutine ends, across all requests and the final pull. The flush and pull
    // of `prepare` happen before it is taken.
    auto held = co_await run.sync->sync_lock().lock();
    if (!held) co_return fail("COVERAGE_BUSY");
    // `start` looked at this already, but a transition may have begun during the preparation or
    // while waiting for the lock.
    if (auto st = vault_flow::ensure_no_pending_transition(*run.state); !st) co_return fail(std::move(st.error()));
    if (auto st = owner_check(run); !st) co_return fail(std::move(st.error()));

    auto status_now = co_await call(run, json::Value::object(), "status");
    if (!status_now) co_return fail(std::move(status_now.error()));
    if (!status_now->is_object()) co_return fail(std::string(kInvalidResponse));
    if (auto st = account_check(run); !st) co_return fail(std::move(st.error()));
    const json::Value server_op = status_now->value("operation", json::Value());
    const json::Value coverage = status_now->value("vault_coverage", json::Value());
    const auto* server_id = member(server_op, "operation_id");
    // The service is working on an operation with another id; carrying on would mix two
    // operations, so the local record is left alone.
    if (server_id != nullptr && server_id->is_string() && *server_id != field(run, "operation_id"))
        co_return fail(std::string(kOwnerChanged));
    if (auto st = reconcile_committing(run, server_op, coverage); !st) co_return fail(std::move(st.error()));

    // Tested before the action: once coverage is active there is nothing left to abort, and even
    // "abort" ends by completing the operation.
    if (member_is(coverage, "state", "active")) co_return co_await finish_after_commit(run);
    const bool committing = member_is(run.record, "committing", true);
    if (run.action == "abort") {
        if (committing) co_return fail("COVERAGE_COMMIT_IRREVERSIBLE");
        co_return co_await abort_operation(run);
    }
    // The fields were all accepted before this flag was stored, so a resume goes straight to the
    // commit.
    if (committing) co_return co_await commit(run);

    if (auto st = ready_to_send(run); !st) co_return fail(std::move(st.error()));
    const bool known = server_id != nullptr && *server_id == field(run, "operation_id");
    if (!known) {
        // The service accepted this operation once and no longer lists it. It is not opened a
        // second time under the same id; the user has to abort and begin anew.
        if (member_is(run.record, "begun", true)) co_return fail("vault_coverage_expired");
        json::Value begin{{"capability", std::string(kCommandsCapability)},
                          {"confirm", true},
                          {"operation_id", field(run, "operation_id")},
                          {"secret_hash", field(run, "secret_hash")},
                          {"vault_id", field(run, "vault_id")}};
        if (auto begun = co_await call(run, std::move(begin), "begin"); !begun)
            co_return fail(std::move(begun.error()));
    }
    if (auto st = account_check(run); !st) co_return fail(std::move(st.error()));
    // If the run dies between the answer and this write, the next one finds the id at the service
    // and skips "begin".
    run.record["begun"] = true;
    if (auto st = persist(run); !st) co_return fail(std::move(st.error()));
    if (auto st = co_await send_fields(run); !st) co_return fail(std::move(st.error()));

    // Set in memory first and stored only after the two checks. If one of them fails, the settings
    // still say false and the operation can be resumed with its fields or aborted.
    run.record["committing"] = true;
    if (auto st = ready_to_send(run); !st) co_return fail(std::move(st.error()));
    if (auto st = account_check(run); !st) co_return fail(std::move(st.error()));
    // Must be stored before the commit is sent: if the answer is lost, the next run has to know
    // that the commit may have gone through.
    if (auto st = persist(run); !st) co_return fail(std::move(st.error()));
    co_return co_await commit(run);
}

// A missing setting and a stored JSON null both mean that no operation exists. Unreadable text is
// an error, so "begin" does not overwrite it with a new record.
Result<json::Value> read_record(Database& db) {
    auto stored = db.get_setting(kOperationKey);
    if (!stored) return fail(std::move(stored.error()));
    if (!*stored) return json::Value(nullptr);
    auto parsed = json::parse_strict(**stored);
    // Only an object can be an operation; anything else would be read member by member as garbage.
    if (!parsed || !(parsed->is_object() || parsed->is_null())) return fail("COVERAGE_INVALID_MARKER");
    return std::move(*parsed);
}

rt::Task<Result<json::Value>> start(Run& run) {
    if (run.action != "begin" && run.action != "resume" && run.action != "abort")
        co_return fail("COVERAGE_INVALID_ACTION");
    if (auto st = vault_flow::ensure_no_pending_transition(*run.state); !st) co_return fail(std::move(st.error()));
    auto key = run.state->vault->held_key();
    if (!key) co_return fail(std::move(key.error()));
    run.key = std::move(*key);
    run.who = sync_service::who(*run.sync->auth());
    if (!run.who.account || !run.who.session) co_return fail("session_authentication_required");
    auto record = read_record(run.db());
    if (!record) co_return fail(std::move(record.error()));
    run.record = std::move(*record);
    if (run.action == "begin") {
        // A new record would overwrite the secret of the unfinished operation, and without it that
        // operation could be neither continued nor aborted.
        if (!run.record.is_null()) co_return fail("COVERAGE_RESUME_REQUIRED");
        auto prepared = co_await prepare(run);
        if (!prepared) co_return fail(std::move(prepared.error()));
        if (*prepared) co_return std::move(**prepared);
    }
    co_return co_await run_operation(run);
}

}  // namespace

std::int64_t bumped_time(std::int64_t previous, std::int64_t now) {
    // With a previous time of 1000, a clock at 900 gives 1001 and a clock at 5000 gives 5000. At
    // the largest value nothing is added, as signed overflow is undefined.
    const auto next = previous == std::numeric_limits<std::int64_t>::max() ? previous : previous + 1;
    return std::max(next, now);
}

rt::Task<Result<json::Value>> migrate(std::shared_ptr<AppState> state, std::string action, bool confirm_scalar) {
    auto& permit = state->sync->coverage_permit();
    // Does not wait: a second call during a run fails at once. The guard is made only after a
    // successful acquire, so a refused call does not give back a permit it never had.
    if (!permit.try_acquire()) co_return fail("COVERAGE_BUSY");
    rt::SemaphorePermit release{permit};
    // The key and the empty members just fill the struct; `start` sets key, account and record
    // before the steps that use them.
    Run run{state, state->sync, std::move(action), confirm_scalar, vault::VaultKey::format1(vault::Key32()), {}, {}};
    co_return co_await start(run);
}

}  // namespace orv::vault_coverage
