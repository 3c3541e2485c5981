// Host rows: local edits, listings and single-host reads (the row itself is read through the field table).
#include <fmt/format.h>

#include "core/vault_text.hpp"
#include "filelog/log.hpp"
#include "services/store/database.hpp"
#include "services/store/database_internal.hpp"
#include "services/store/database_rows.hpp"

namespace orv {
namespace {

// The rows the host list shows, and the rows waiting for a push.
constexpr std::string_view kListedHosts = "sync_status NOT IN (2,4)";
constexpr std::string_view kPendingHosts = "sync_status IN (1, 2)";

// The host list readers: prepare failures are the query's error; bad rows are left out and a stepping
// error ends the list with what was read. `id`, when given, is bound as ?1.
Result<std::vector<Host>> host_list(Database& db, std::string_view where,
                                    std::optional<std::string_view> id = std::nullopt) {
    const std::string sql_text = fmt::format("SELECT {} FROM hosts WHERE {}", database::column_list<Host>(), where);
    return db.with_connection([&](sql::Connection& conn) -> Result<std::vector<Host>> {
        ORV_DB_TRY(stmt, conn.prepare(sql_text));
        if (id) ORV_DB_CHECK(stmt.bind_all(*id));
        // One unreadable row (a malformed synced host) is left out, not the whole list.
        return database::collect_lenient<Host>(stmt, [](const sql::Statement& row) {
            auto host = database::read_row<Host>(row);
            if (!host) log::warn("[DB] skipped unreadable host row error:{}", host.error());
            return host;
        });
    });
}

// The host of that id among those `host_list` gives for `where`, read through the primary key instead of the
// whole list: the same row, mapped and left out the same way.
Result<std::optional<Host>> host_by_id(Database& db, std::string_view where, std::string_view id) {
    auto hosts = host_list(db, fmt::format("id = ?1 AND ({})", where), id);
    if (!hosts) return fail(std::move(hosts.error()));
    if (hosts->empty()) return std::optional<Host>{};
    return std::optional<Host>(std::move(hosts->front()));
}

// Reads the first row of a single-host query with `read`; none when there is no row or anything fails.
template <typename T, typename Read>
std::optional<T> single_host_read(Database& db, std::string_view sql_text, std::string_view id, Read read) {
    auto r = db.with_connection([&](sql::Connection& conn) -> Result<std::optional<T>> {
        ORV_DB_TRY(stmt, conn.prepare(sql_text));
        ORV_DB_CHECK(stmt.bind_all(id));
        ORV_DB_TRY(has_row, stmt.step());
        if (!has_row) return std::optional<T>{};
        return read(stmt);
    });
    if (!r) return std::nullopt;
    return std::move(*r);
}

}  // namespace

// A user's edit leaves the host pending upload; the creation time and vault mark stay as first stored.
Status Database::insert_host(const Host& h) {
    Host row = h;
    row.sync_status = 1;
    return database::local_edit_row(*this, database::insert_sql<Host>("INSERT", "hosts"), row);
}

Status Database::update_host(const Host& h) {
    Host row = h;
    row.sync_status = 1;
    return database::local_edit_row(*this, database::update_sql<Host>("hosts", {"created_at", "vault_protected"}), row);
}

Status Database::soft_delete_host(std::string_view id) {
    return database::local_edit_sql(*this, "UPDATE hosts SET sync_status = 2 WHERE id = ?1", id);
}

Status Database::delete_host(std::string_view id) {
    return with_connection([&](sql::Connection& conn) -> Status {
        ORV_DB_CHECK(sql::execute(conn, "DELETE FROM hosts WHERE id = ?1", id));
        return {};
    });
}

std::vector<std::pair<std::string, std::string>> Database::hard_delete_hosts(std::span<const std::string> ids) {
    std::vector<std::pair<std::string, std::string>> skipped;
    if (ids.empty()) return skipped;
    // One commit for the lot, as a pull that finds many stale hosts would otherwise sync the file per host.
    auto st = with_connection([&](sql::Connection& conn) -> Status {
        auto tx = sql::Transaction::begin(conn);
        if (!tx) return fail(tx.error());
        sql::StatementCache cache(conn);
        for (const auto& id : ids)
            if (auto n = sql::execute(cache, "DELETE FROM hosts WHERE id = ?1", id); !n)
                skipped.emplace_back(id, n.error());
        return tx->commit();
    });
    if (!st) {
        skipped.clear();
        for (const auto& id : ids) skipped.emplace_back(id, st.error());
    }
    return skipped;
}

Status Database::clear_host_startup_command(std::string_view id) {
    return with_connection([&](sql::Connection& conn) -> Status {
        ORV_DB_CHECK(sql::execute(conn, "UPDATE hosts SET startup_command=NULL WHERE id=?1", id));
        return {};
    });
}

Result<std::vector<Host>> Database::get_all_hosts() { return host_list(*this, kListedHosts); }

Result<std::optional<Host>> Database::get_listed_host(std::string_view id) {
    return host_by_id(*this, kListedHosts, id);
}

Result<std::vector<std::string>> Database::listed_host_ids() {
    return with_connection([](sql::Connection& conn) -> Result<std::vector<std::string>> {
        ORV_DB_TRY(stmt, conn.prepare(fmt::format("SELECT id FROM hosts WHERE {}", kListedHosts)));
        return database::collect_lenient<std::string>(stmt, [](const sql::Statement& row) { return row.text(0); });
    });
}

Result<std::vector<Host>> Database::get_pending_hosts() { return host_list(*this, kPendingHosts); }

Result<std::optional<Host>> Database::get_pending_host(std::string_view id) {
    return host_by_id(*this, kPendingHosts, id);
}

ExtraMap Database::get_host_extra(std::string_view id) {
    auto extra = single_host_read<ExtraMap>(*this, "SELECT extra FROM hosts WHERE id = ?1", id,
                                            [](const sql::Statement& row) -> Result<std::optional<ExtraMap>> {
                                                ORV_DB_TRY(text, row.opt_text(0));
                                                return std::optional(database::parse_extra_object(text));
                                            });
    return extra.value_or(ExtraMap{});
}

std::optional<std::string> Database::get_host_label(std::string_view id) {
    return single_host_read<std::string>(*this, "SELECT label FROM hosts WHERE id = ?1", id,
                                         [](const sql::Statement& row) -> Result<std::optional<std::string>> {
                                             ORV_DB_TRY(label, row.text(0));
                                             return std::optional(std::move(label));
                                         });
}

std::optional<std::int64_t> Database::get_host_sync_status(std::string_view id) {
    return single_host_read<std::int64_t>(*this, "SELECT sync_status FROM hosts WHERE id = ?1", id,
                                          [](const sql::Statement& row) { return row.opt_integer(0); });
}

std::optional<HostLinks> Database::get_host_links(std::string_view id) {
    return single_host_read<HostLinks>(
        *this,
        "SELECT group_id, identity_id, tags, notes, startup_snippet_id, startup_command\n"
        "             FROM hosts WHERE id = ?1",
        id, [](const sql::Statement& row) -> Result<std::optional<HostLinks>> {
            ORV_DB_TRY(group_id, row.opt_text(0));
            ORV_DB_TRY(identity_id, row.opt_text(1));
            ORV_DB_TRY(tags, row.opt_text(2));
            ORV_DB_TRY(notes, row.opt_text(3));
            ORV_DB_TRY(snippet, row.opt_text(4));
            ORV_DB_TRY(command, row.opt_text(5));
            return std::optional(HostLinks{std::move(group_id), std::move(identity_id),
                                           database::parse_string_list(tags), std::move(notes), std::move(snippet),
                                           std::move(command)});
        });
}

Result<std::set<std::string>> Database::host_ids_by_status() {
    return with_connection([](sql::Connection& conn) -> Result<std::set<std::string>> {
        ORV_DB_TRY(stmt, conn.prepare("SELECT id FROM hosts WHERE sync_status IN (?1,?2)"));
        ORV_DB_CHECK(stmt.bind_all(std::int64_t{3}, std::int64_t{4}));
        ORV_DB_TRY(ids,
                   database::collect_strict<std::string>(stmt, [](const sql::Statement& row) { return row.text(0); }));
        return std::set<std::string>(std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
    });
}

}  // namespace orv
