// The rows a pull writes and removes. None of them is a user's edit, so none moves the local-edit mark that
// tells the coverage bookkeeping whether a pull saw every local change.
#include <fmt/format.h>

#include "services/store/database.hpp"
#include "services/store/database_internal.hpp"
#include "services/store/database_rows.hpp"

namespace orv {
namespace {

template <record_fields::Tabled R>
Status upsert_pulled(Database& db, std::string_view table, const R& record) {
    return db.with_connection([&](sql::Connection& conn) -> Status {
        auto tx = sql::Transaction::begin(conn);
        if (!tx) return fail(tx.error());
        ORV_DB_CHECK(database::update_or_insert(conn, table, record));
        return tx->commit();
    });
}

}  // namespace

Status Database::upsert_identity(const Identity& identity) { return upsert_pulled(*this, "identities", identity); }

Status Database::upsert_group(const Group& group) { return upsert_pulled(*this, "groups", group); }

Status Database::store_raw_baseline(std::string_view store, std::string_view id, std::string_view raw_json) {
    const auto key = fmt::format("coverage_raw:{}:{}", store, id);
    return with_connection([&](sql::Connection& conn) { return database::upsert_setting(conn, key, raw_json); });
}

Status Database::delete_pulled_stale(std::string_view table, std::string_view id) {
    if (table != "identities" && table != "groups" && table != "snippets")
        return fail(fmt::format("not a pulled table: {}", table));
    const auto statement = fmt::format("DELETE FROM {} WHERE id = ?1", table);
    return with_connection([&](sql::Connection& conn) -> Status {
        ORV_DB_CHECK(sql::execute(conn, statement, id));
        return {};
    });
}

}  // namespace orv
