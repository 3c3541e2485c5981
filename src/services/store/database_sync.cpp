// Writes of the sync engine and the coverage recovery: pulled hosts and snippets, settling a pushed host,
// replaying a recovery plan, and the parked note conflicts. A pulled host is written with UPDATE and, when
// no row changed, INSERT: replacing the row would fire ON DELETE SET NULL on the recents that point at it.
#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "filelog/log.hpp"
#include "services/store/database.hpp"
#include "services/store/database_conflicts.hpp"
#include "services/store/database_internal.hpp"
#include "services/store/database_rows.hpp"
#include "services/sync_wire/sync_wire.hpp"

namespace orv {
namespace {

constexpr std::string_view kBaselineInvalid = "COVERAGE_BASELINE_INVALID";
constexpr std::string_view kQueueInvalid = "COVERAGE_QUEUE_INVALID";
constexpr std::string_view kEditsChanged = "COVERAGE_EDITS_CHANGED";

constexpr std::array<std::string_view, 7> kBookkeepingKeys = {"_ts",       "_rid",         "_self",          "_etag",
                                                              "tarsel_id", "_attachments", "base_updated_at"};

template <std::size_t N>
bool listed(const std::array<std::string_view, N>& keys, const std::string& key) {
    for (auto k : keys)
        if (k == key) return true;
    return false;
}

// Carries the keys of the previous host baseline that the wire form does not define into the new one and
// drops the server's bookkeeping keys.
void merge_host_baseline(const json::Value& previous, json::Value& next) {
    if (!previous.is_object() || !next.is_object()) return;
    for (const auto& [key, value] : previous.items()) {
        if (WireHost::names_key(key) || listed(kBookkeepingKeys, key)) continue;
        if (!next.contains(key)) next[key] = value;
    }
    for (auto key : kBookkeepingKeys) next.erase(std::string(key));
    auto prev_ssh = previous.find("ssh_config");
    auto next_ssh = next.find("ssh_config");
    if (prev_ssh != previous.end() && next_ssh != next.end() && prev_ssh->is_object() && next_ssh->is_object()) {
        for (const auto& [key, value] : prev_ssh->items()) {
            if (!WireHost::ssh_config_names_key(key) && !next_ssh->contains(key)) (*next_ssh)[key] = value;
        }
    }
}

json::Value extra_object(const ExtraMap& extra) {
    json::Value obj = json::Value::object();
    for (const auto& [k, v] : extra) obj[k] = v;
    return obj;
}

// The wire's unsigned modification time as the signed column value.
Result<std::int64_t> column_time(std::uint64_t t) {
    if (t > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return fail(fmt::format("invalid value: integer `{}`, expected i64", t));
    return static_cast<std::int64_t>(t);
}

std::string host_type_of(const ExtraMap& extra) {
    if (auto it = extra.find("host_type"); it != extra.end() && it->second.is_string()) {
        auto t = it->second.get<std::string>();
        if (!t.empty()) return t;
    }
    return "ssh";
}

struct LocalHostValues {
    std::optional<std::string> startup_command;
    std::int64_t created_at = 0;
};

// The values of the local row a pulled host replaces; none when there is no such row.
Result<std::optional<LocalHostValues>> read_local_host_values(sql::StatementCache& cache, const std::string& id) {
    ORV_DB_TRY(stmt, cache.get("SELECT startup_command, created_at FROM hosts WHERE id = ?1"));
    ORV_DB_CHECK(stmt->bind_all(id));
    ORV_DB_TRY(has_row, stmt->step());
    if (!has_row) return std::optional<LocalHostValues>{};
    ORV_DB_TRY(command, stmt->opt_text(0));
    ORV_DB_TRY(created, stmt->integer(1));
    // Not left on its row: a statement still reading stays open across the commit of the batch.
    stmt->reset();
    return std::optional(LocalHostValues{std::move(command), created});
}

// A pulled host is stored sealed and settled; a row known to be missing is inserted without trying an update.
Status write_pulled_host(sql::StatementCache& cache, const WireHost& w, std::int64_t created_at,
                         std::int64_t updated_at, const std::optional<std::string>& startup_command,
                         const std::string& host_type, bool missing) {
    static const std::string update = database::update_sql<Host>("hosts");
    static const std::string insert = database::insert_sql<Host>("INSERT", "hosts");
    Host row = w.to_host();
    row.updated_at = updated_at;
    row.created_at = created_at;
    row.startup_command = startup_command;
    row.vault_protected = true;
    row.host_type = host_type;
    row.sync_status = 0;
    if (!missing) {
        ORV_DB_TRY(changed, database::write_row(cache, update, row));
        if (changed > 0) return {};
    }
    ORV_DB_CHECK(database::write_row(cache, insert, row));
    return {};
}

// Step 3 of the settlement: the link, credential and other columns still hold the pushed values.
Result<bool> host_columns_unchanged(sql::Connection& conn, const Host& p) {
    const auto tags = json::compact(json::Value(p.tags));
    const auto& s = p.ssh_config;
    ORV_DB_TRY(stmt, conn.prepare("SELECT group_id IS ?2 AND identity_id IS ?3 AND notes IS ?4 AND ssh_password IS ?5 "
                                  "AND ssh_private_key IS ?6 AND ssh_passphrase IS ?7 AND ssh_keepalive IS ?8 AND os "
                                  "IS ?9 AND startup_snippet_id IS ?10 AND tags IS ?11 AND ssh_username=?12 FROM "
                                  "hosts WHERE id=?1"));
    ORV_DB_CHECK(stmt.bind_all(p.id, p.group_id, p.identity_id, p.notes, s.password, s.private_key, s.passphrase,
                               s.keepalive_interval, p.os, p.startup_snippet_id, tags, s.username));
    ORV_DB_TRY(has_row, stmt.step());
    if (!has_row) return false;
    if (stmt.column_type(0) == SQLITE_NULL) return false;
    ORV_DB_TRY(same, stmt.integer(0));
    return same != 0;
}

// Steps 6 to 9: the new baseline of a settled host, merged with the previous one.
Status refresh_host_baseline(sql::Connection& conn, const Host& pushed) {
    const std::string key = fmt::format("coverage_raw:hosts:{}", pushed.id);
    json::Value baseline = pushed.sync_status == 2 ? json::Value(nullptr) : WireHost::from_host(pushed).to_value();
    auto previous = database::setting_in_tx(conn, key);
    if (!previous && previous.error() != database::kNoRows) return fail(previous.error());
    if (baseline.is_object() && previous) {
        auto parsed = json::parse_strict(*previous);
        if (!parsed) return fail(std::string(kBaselineInvalid));
        merge_host_baseline(*parsed, baseline);
    }
    return database::upsert_setting(conn, key, json::compact(baseline));
}

Status settle_in_tx(sql::Connection& conn, const Host& pushed) {
    ORV_DB_TRY(extra_stmt, conn.prepare("SELECT extra FROM hosts WHERE id=?1"));
    ORV_DB_CHECK(extra_stmt.bind_all(pushed.id));
    ORV_DB_TRY(found, extra_stmt.step());
    if (!found) return {};
    ORV_DB_TRY(local_extra, extra_stmt.opt_text(0));

    ORV_DB_TRY(unchanged, host_columns_unchanged(conn, pushed));
    if (!unchanged) return {};

    json::Value stored = json::Value::object();
    if (local_extra) {
        auto parsed = json::parse_strict(*local_extra);
        if (!parsed || !parsed->is_object()) return fail(std::string(kBaselineInvalid));
        stored = std::move(*parsed);
    }
    if (stored != extra_object(pushed.extra)) return {};

    const std::string_view cas =
        pushed.sync_status == 2
            ? "DELETE FROM hosts WHERE id=?1 AND sync_status=?2 AND updated_at=?3 AND extra IS ?4 AND "
              "startup_command IS ?5 AND label=?6 AND address=?7 AND port=?8"
            : "UPDATE hosts SET sync_status=0 WHERE id=?1 AND sync_status=?2 AND updated_at=?3 AND extra IS ?4 AND "
              "startup_command IS ?5 AND label=?6 AND address=?7 AND port=?8";
    ORV_DB_TRY(changed, sql::execute(conn, cas, pushed.id, pushed.sync_status, pushed.updated_at, local_extra,
                                     pushed.startup_command, pushed.label, pushed.address, pushed.port));
    if (changed == 0) return {};
    return refresh_host_baseline(conn, pushed);
}

// One action of a recovery plan.
Status apply_recovery_action(sql::Connection& conn, const json::Value& action) {
    if (!action.is_object()) return fail(std::string(kQueueInvalid));
    auto id_it = action.find("id");
    if (id_it == action.end() || !id_it->is_string()) return fail(std::string(kQueueInvalid));
    const std::string id = id_it->get<std::string>();
    auto store_it = action.find("store");
    if (store_it == action.end() || !store_it->is_string()) return fail(std::string(kQueueInvalid));
    const std::string store = store_it->get<std::string>();
    if (store != "snippets" && store != "hosts") return fail(std::string(kQueueInvalid));

    json::Value merged = nullptr;
    if (auto m = action.find("merged"); m != action.end()) merged = *m;
    const bool snippets = store == "snippets";

    if (merged.is_null()) {
        ORV_DB_CHECK(
            sql::execute(conn, snippets ? "DELETE FROM snippets WHERE id=?1" : "DELETE FROM hosts WHERE id=?1", id));
    } else if (snippets) {
        ORV_DB_TRY(record, WireSnippet::deserialize_value(merged));
        ORV_DB_TRY(updated, column_time(record.updated_at));
        Snippet row = record.to_snippet();
        row.id = id;
        row.created_at = updated;
        row.updated_at = updated;
        // An existing row keeps its creation time; a new one takes the record's time.
        ORV_DB_CHECK(database::update_or_insert(conn, "snippets", row, {"created_at"}));
    } else {
        ORV_DB_TRY(record, WireHost::deserialize_value(merged));
        ORV_DB_TRY(updated, column_time(record.updated_at));
        // The row's own creation time, vault mark and kind stay.
        Host row = record.to_host();
        row.id = id;
        row.updated_at = updated;
        row.sync_status = 0;
        const auto update = database::update_sql<Host>("hosts", {"created_at", "vault_protected", "host_type"});
        ORV_DB_CHECK(database::write_row(conn, update, row));
    }

    const std::string marker =
        snippets ? fmt::format("coverage_snippet_pending:{}", id) : fmt::format("coverage_parked_host:{}", id);
    ORV_DB_CHECK(sql::execute(conn, "DELETE FROM settings WHERE key=?1", marker));
    return database::upsert_setting(conn, fmt::format("coverage_raw:{}:{}", store, id), json::compact(merged));
}

// A pulled host written on a connection the caller holds: the local startup command survives a record without
// one, and the local creation time stays. `local` is the stored row's values, null when the row is missing
// (`missing`) or could not be read (then it counts as one without those values).
// Gives the values the row holds afterwards.
Result<LocalHostValues> write_pulled_record(sql::StatementCache& cache, const WireHost& w, const LocalHostValues* local,
                                            bool missing) {
    auto updated = column_time(w.updated_at);
    if (!updated) return fail(updated.error());
    const std::string host_type = host_type_of(w.extra);
    std::optional<std::string> command = w.startup_command;
    if (!command && local && local->startup_command) {
        command = local->startup_command;
        log::info("[DB] upsert_host_from_wire id:{} cloud_omitted_startup_command kept_local_bytes:{}", w.id,
                  command->size());
    }
    const std::int64_t created = local ? local->created_at : *updated;
    ORV_DB_CHECK(sql::atomically(cache.connection(), [&] {
        return write_pulled_host(cache, w, created, *updated, command, host_type, missing);
    }));
    return LocalHostValues{std::move(command), created};
}

Status upsert_pulled_host(sql::StatementCache& cache, const WireHost& w) {
    auto read = read_local_host_values(cache, w.id);
    const bool missing = read && !*read;
    ORV_DB_CHECK(write_pulled_record(cache, w, read && *read ? &**read : nullptr, missing));
    return {};
}

// Hashes ids as views, so that the stored ids can be looked up by a batch's views without a copy of each.
struct IdHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view id) const { return std::hash<std::string_view>{}(id); }
};

// What a batch of pulled hosts finds stored, read once under the batch's lock hold instead of once per host:
// each stored row's values (none for a row that cannot be read) and the ids that have a baseline. The batch
// adds its own writes of the ids it lists more than once (`repeated`), so that a later copy finds the first;
// the ids listed once, nearly all of them, are not copied into the sets at all.
struct StoredHosts {
    std::unordered_map<std::string, std::optional<LocalHostValues>, IdHash, std::equal_to<>> rows;
    std::unordered_set<std::string, IdHash, std::equal_to<>> baselines;
    std::unordered_set<std::string_view> repeated;
};

// The ids listed more than once in the batch. A list in ascending order, as answers usually come, has none and
// is not sorted again.
std::unordered_set<std::string_view> repeated_ids(std::span<const PulledHostWrite> hosts) {
    std::vector<std::string_view> ids;
    ids.reserve(hosts.size());
    for (const auto& h : hosts) ids.emplace_back(h.id);
    auto not_ascending = [](std::string_view a, std::string_view b) { return a >= b; };
    std::unordered_set<std::string_view> out;
    if (std::adjacent_find(ids.begin(), ids.end(), not_ascending) == ids.end()) return out;
    std::sort(ids.begin(), ids.end());
    for (std::size_t i = 1; i < ids.size(); ++i)
        if (ids[i] == ids[i - 1]) out.insert(ids[i]);
    return out;
}

// Only the stretch of ids the batch spans is read (the ids' index gives it), so that the batches of a long pull,
// whose ids follow one another, do not each read every row the earlier ones wrote.
Result<StoredHosts> read_stored_hosts(sql::Connection& conn, std::span<const PulledHostWrite> hosts) {
    StoredHosts out;
    if (hosts.empty()) return out;
    out.repeated = repeated_ids(hosts);
    std::string_view low = hosts.front().id, high = low;
    for (const auto& h : hosts) {
        low = std::min(low, std::string_view(h.id));
        high = std::max(high, std::string_view(h.id));
    }
    ORV_DB_TRY(rows, conn.prepare("SELECT id, startup_command, created_at FROM hosts WHERE id BETWEEN ?1 AND ?2"));
    ORV_DB_CHECK(rows.bind_all(low, high));
    for (;;) {
        ORV_DB_TRY(has_row, rows.step());
        if (!has_row) break;
        ORV_DB_TRY(id, rows.text(0));
        auto command = rows.opt_text(1);
        auto created = rows.integer(2);
        std::optional<LocalHostValues> values;
        if (command && created) values = LocalHostValues{std::move(*command), *created};
        out.rows.insert_or_assign(std::move(id), std::move(values));
    }
    constexpr std::string_view prefix = "coverage_raw:hosts:";
    ORV_DB_TRY(keys, conn.prepare("SELECT key FROM settings WHERE key BETWEEN ?1 AND ?2"));
    ORV_DB_CHECK(keys.bind_all(fmt::format("{}{}", prefix, low), fmt::format("{}{}", prefix, high)));
    for (;;) {
        ORV_DB_TRY(has_row, keys.step());
        if (!has_row) break;
        ORV_DB_TRY(key, keys.text(0));
        out.baselines.insert(key.substr(prefix.size()));
    }
    return out;
}

Status store_pulled_host(sql::StatementCache& cache, const PulledHostWrite& host) {
    ORV_DB_CHECK(database::upsert_setting(cache, fmt::format("coverage_raw:hosts:{}", host.id), host.baseline));
    if (host.clear_startup_command)
        ORV_DB_CHECK(sql::execute(cache, "UPDATE hosts SET startup_command=NULL WHERE id=?1", host.id));
    if (host.record == nullptr) return {};
    return upsert_pulled_host(cache, *host.record);
}

// The same with what the batch read beforehand: a baseline or row known to be missing is inserted straight.
Status store_pulled_host(sql::StatementCache& cache, const PulledHostWrite& host, StoredHosts& stored) {
    const auto key = fmt::format("coverage_raw:hosts:{}", host.id);
    const bool again = !stored.repeated.empty() && stored.repeated.contains(host.id);
    if (stored.baselines.contains(host.id)) {
        ORV_DB_CHECK(database::upsert_setting(cache, key, host.baseline));
    } else {
        ORV_DB_CHECK(sql::execute(cache, "INSERT INTO settings (key, value) VALUES (?1, ?2)", key, host.baseline));
        if (again) stored.baselines.emplace(host.id);
    }
    auto row = stored.rows.find(host.id);
    if (host.clear_startup_command) {
        ORV_DB_CHECK(sql::execute(cache, "UPDATE hosts SET startup_command=NULL WHERE id=?1", host.id));
        if (row != stored.rows.end() && row->second) row->second->startup_command.reset();
    }
    if (host.record == nullptr) return {};
    const bool missing = row == stored.rows.end();
    const LocalHostValues* local = missing || !row->second ? nullptr : &*row->second;
    ORV_DB_TRY(written, write_pulled_record(cache, *host.record, local, missing));
    if (again) stored.rows.insert_or_assign(std::string(host.id), std::move(written));
    return {};
}

}  // namespace

Status Database::upsert_host_from_wire(const WireHost& w) {
    // One lock hold from the read of the local values to the write, so an edit cannot slip in between.
    return with_connection([&](sql::Connection& conn) {
        sql::StatementCache once(conn);
        return upsert_pulled_host(once, w);
    });
}

Status Database::store_pulled_hosts(std::span<const PulledHostWrite> hosts) {
    // One commit and one set of prepared statements for the lot: a commit per host syncs the file once per
    // host, and preparing the same statements again for each host costs more than running them.
    return with_connection([&](sql::Connection& conn) -> Status {
        auto tx = sql::Transaction::begin(conn);
        if (!tx) return fail(tx.error());
        sql::StatementCache cache(conn);
        auto stored = read_stored_hosts(conn, hosts);
        Status written;
        for (const auto& host : hosts) {
            written = stored ? store_pulled_host(cache, host, *stored) : store_pulled_host(cache, host);
            if (!written) break;
        }
        auto committed = tx->commit();
        if (!written) return written;
        return committed;
    });
}

Status Database::upsert_synced_snippet(const WireSnippet& w) {
    auto updated = column_time(w.updated_at);
    if (!updated) return fail(updated.error());
    const auto targets = json::compact(json::Value(w.target_host_ids));
    const auto extra = database::extra_to_json(w.extra);
    return with_connection([&](sql::Connection& conn) -> Status {
        auto tx = sql::Transaction::begin(conn);
        if (!tx) return fail(tx.error());
        // The whole row is rewritten, as a replacement would; created_at takes the record's time too.
        ORV_DB_TRY(changed, sql::execute(conn,
                                         "UPDATE snippets SET label = ?2, command = ?3, description = ?4, group_id = "
                                         "?5, package_id = ?6, target_host_ids = ?7, created_at = ?8, updated_at = "
                                         "?9, extra = ?10, sync_status = 0 WHERE id = ?1",
                                         w.id, w.label, w.command, w.description, w.group_id, w.package_id, targets,
                                         *updated, *updated, extra));
        if (changed == 0) {
            ORV_DB_CHECK(sql::execute(conn,
                                      "INSERT INTO snippets (id, label, command, description, group_id, package_id, "
                                      "target_host_ids, created_at, updated_at, extra) VALUES (?1, ?2, ?3, ?4, ?5, "
                                      "?6, ?7, ?8, ?9, ?10)",
                                      w.id, w.label, w.command, w.description, w.group_id, w.package_id, targets,
                                      *updated, *updated, extra));
        }
        return tx->commit();
    });
}

Status Database::settle_pushed_host(const Host& pushed) {
    return with_connection([&](sql::Connection& conn) -> Status {
        auto tx = sql::Transaction::begin(conn);
        if (!tx) return fail(tx.error());
        ORV_DB_CHECK(settle_in_tx(conn, pushed));
        return tx->commit();
    });
}

Status Database::apply_recovery_plan(const std::vector<json::Value>& actions, std::string_view expected_epoch) {
    return with_connection([&](sql::Connection& conn) -> Status {
        auto tx = sql::Transaction::begin(conn);
        if (!tx) return fail(tx.error());
        ORV_DB_TRY(stmt,
                   conn.prepare("SELECT COALESCE((SELECT value FROM settings WHERE key='coverage_edit_epoch'),'0')"));
        ORV_DB_TRY(has_row, stmt.step());
        if (!has_row) return fail(std::string(database::kNoRows));
        ORV_DB_TRY(epoch, stmt.text(0));
        stmt = sql::Statement();
        if (epoch != expected_epoch) return fail(std::string(kEditsChanged));

        for (const auto& action : actions) ORV_DB_CHECK(apply_recovery_action(conn, action));

        auto plan = database::setting_in_tx(conn, "coverage_recovery_plan");
        if (plan) {
            ORV_DB_CHECK(database::upsert_setting(conn, "coverage_recovery_receipt", *plan));
        } else if (plan.error() != database::kNoRows) {
            return fail(plan.error());
        }
        ORV_DB_CHECK(sql::execute(
            conn, "DELETE FROM settings WHERE key IN ('coverage_recovery_required','coverage_recovery_plan')"));
        return tx->commit();
    });
}

Result<std::vector<NoteConflict>> Database::list_note_conflicts() {
    const std::string sql_text =
        "SELECT n.id, n.host_id, n.command_id, n.text, n.color, n.sort_key, n.updated_at, n.sync_status, "
        "n.base_updated_at, n.extra, c.code, c.theirs, c.message FROM command_notes n JOIN command_note_conflicts c "
        "ON n.id = c.id";
    return with_connection([&](sql::Connection& conn) -> Result<std::vector<NoteConflict>> {
        ORV_DB_TRY(stmt, conn.prepare(sql_text));
        return database::collect_lenient<NoteConflict>(stmt, database::db_map_note_conflict_row);
    });
}

namespace database {

Result<NoteConflict> db_map_note_conflict_row(const sql::Statement& row) {
    ORV_DB_TRY(note, db_map_note_row(row));
    ORV_DB_TRY(code, row.text(10));
    ORV_DB_TRY(theirs_text, row.opt_text(11));
    ORV_DB_TRY(message, row.opt_text(12));
    std::optional<WireCommandNote> theirs;
    if (theirs_text) {
        if (auto parsed = WireCommandNote::deserialize(*theirs_text)) theirs = std::move(*parsed);
    }
    return NoteConflict{std::move(note), std::move(code), std::move(theirs), std::move(message)};
}

}  // namespace database
}  // namespace orv
