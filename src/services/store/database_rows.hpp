// Stored rows of the records whose field tables live in services/records/record_fields.hpp: the column list
// of a SELECT, the row reader, and the column values of a whole-row INSERT, all from the table. Used by the
// database's own source files only.
#pragma once

#include <fmt/format.h>

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>

#include "services/records/record_fields.hpp"
#include "services/store/database.hpp"
#include "services/store/database_internal.hpp"

namespace orv::database {

namespace rows {

using record_fields::Column;

template <typename E>
inline constexpr bool has_column = E::kind != Column::None&& E::kind != Column::Nested;

// Calls `f(entry, place, owner)` for every stored column of R (nested records included), in table order;
// `place` is the column's position in the row and `owner` the record (or nested record) holding the member,
// null when `record` is.
template <typename R, typename F>
void for_each_column(R* record, F&& f, int& next) {
    record_fields::for_each<std::remove_const_t<R>>([&](const auto& e) {
        using E = std::remove_cvref_t<decltype(e)>;
        if constexpr (E::kind == Column::Nested) {
            auto* inner = record ? &(record->*e.member) : nullptr;
            for_each_column(inner, f, next);
        } else if constexpr (has_column<E>) {
            const int place = e.at >= 0 ? e.at : next;
            ++next;
            f(e, place, record);
        }
    });
}

template <typename R>
int column_count() {
    int n = 0;
    for_each_column<R>(
        static_cast<R*>(nullptr), [](const auto&, int, auto*) {}, n);
    return n;
}

// Calls `f(entry, place, owner)` for every stored column in row order.
template <typename R, typename F>
void for_each_in_row_order(R* record, F&& f) {
    const int count = column_count<R>();
    for (int place = 0; place < count; ++place) {
        int next = 0;
        for_each_column<R>(
            record,
            [&](const auto& e, int at, auto* owner) {
                if (at == place) f(e, place, owner);
            },
            next);
    }
}

inline std::int32_t low32(std::int64_t v) { return static_cast<std::int32_t>(static_cast<std::uint32_t>(v)); }

template <Column K, typename M>
Status read_column(const sql::Statement& row, int i, M& target) {
    if constexpr (K == Column::Plain && std::is_same_v<M, std::string>) {
        ORV_DB_TRY(v, row.text(i));
        target = std::move(v);
    } else if constexpr (K == Column::Plain && std::is_same_v<M, std::optional<std::string>>) {
        ORV_DB_TRY(v, row.opt_text(i));
        target = std::move(v);
    } else if constexpr (K == Column::Plain && std::is_same_v<M, std::int64_t>) {
        ORV_DB_TRY(v, row.integer(i));
        target = v;
    } else if constexpr (K == Column::Plain && std::is_same_v<M, std::optional<std::int64_t>>) {
        ORV_DB_TRY(v, row.opt_integer(i));
        target = v;
    } else if constexpr (K == Column::Plain && std::is_same_v<M, std::optional<std::int32_t>>) {
        ORV_DB_TRY(v, row.opt_int32(i));
        target = v;
    } else if constexpr (K == Column::Low32 && std::is_same_v<M, std::int32_t>) {
        ORV_DB_TRY(v, row.integer(i));
        target = low32(v);
    } else if constexpr (K == Column::Low32 && std::is_same_v<M, std::optional<std::int32_t>>) {
        ORV_DB_TRY(v, row.opt_integer(i));
        if (v) target = low32(*v);
    } else if constexpr (K == Column::OrDefault && std::is_same_v<M, std::string>) {
        ORV_DB_TRY(v, row.opt_text(i));
        if (v) target = std::move(*v);
    } else if constexpr (K == Column::OrDefault && std::is_same_v<M, bool>) {
        ORV_DB_TRY(v, row.opt_integer(i));
        if (v) target = *v != 0;
    } else if constexpr (K == Column::OrDefault && std::is_same_v<M, std::int64_t>) {
        ORV_DB_TRY(v, row.opt_integer(i));
        if (v) target = *v;
    } else if constexpr (K == Column::JsonList) {
        ORV_DB_TRY(v, row.opt_text(i));
        target = parse_string_list(v);
    } else if constexpr (K == Column::JsonObject) {
        ORV_DB_TRY(v, row.opt_text(i));
        target = parse_extra_object(v);
    } else if constexpr (K == Column::JsonAny) {
        ORV_DB_TRY(v, row.opt_text(i));
        if (v) target = parse_json_text(*v);
    } else {
        static_assert(K == Column::None, "no reader for this member and column kind");
    }
    return {};
}

// The value bound for a member's column.
template <Column K, typename M>
auto column_value(const M& value) {
    if constexpr (K == Column::JsonList)
        return json::compact(json::Value(value));
    else if constexpr (K == Column::JsonObject)
        return extra_to_json(value);
    else if constexpr (K == Column::JsonAny)
        return value ? std::optional<std::string>(json::compact(*value)) : std::nullopt;
    else if constexpr (std::is_same_v<M, bool>)
        return std::int64_t{value ? 1 : 0};
    else
        return value;
}

}  // namespace rows

// "id, label, ..." in row order.
template <record_fields::Tabled R>
std::string column_list() {
    std::string out;
    rows::for_each_in_row_order<R>(static_cast<R*>(nullptr), [&](const auto& e, int, auto*) {
        if (!out.empty()) out += ", ";
        out += e.column;
    });
    return out;
}

// "?1, ?2, ..." for every column of R.
template <record_fields::Tabled R>
std::string placeholders() {
    std::string out;
    for (int i = 1; i <= rows::column_count<R>(); ++i) out += fmt::format("{}?{}", i > 1 ? ", " : "", i);
    return out;
}

// One row selected with column_list<R>(); the first column that does not read is the error.
template <record_fields::Tabled R>
Result<R> read_row(const sql::Statement& row) {
    R record;
    Status st;
    rows::for_each_in_row_order<R>(&record, [&](const auto& e, int place, auto* owner) {
        using E = std::remove_cvref_t<decltype(e)>;
        if (st) st = rows::read_column<E::kind>(row, place, owner->*e.member);
    });
    if (!st) return fail(std::move(st.error()));
    if constexpr (requires { record_fields::Table<R>::after_row(record); }) record_fields::Table<R>::after_row(record);
    return record;
}

// "<verb> INTO <table> (<columns>) VALUES (?1, ...)", the columns in row order.
template <record_fields::Tabled R>
std::string insert_sql(std::string_view verb, std::string_view table) {
    return fmt::format("{} INTO {} ({}) VALUES ({})", verb, table, column_list<R>(), placeholders<R>());
}

// "UPDATE <table> SET <column> = ?<place>, ... WHERE id = ?1" over every column but the id and `kept`.
template <record_fields::Tabled R>
std::string update_sql(std::string_view table, std::initializer_list<std::string_view> kept = {}) {
    std::string set;
    rows::for_each_in_row_order(static_cast<R*>(nullptr), [&](const auto& e, int place, auto*) {
        if (e.column == "id" || std::find(kept.begin(), kept.end(), e.column) != kept.end()) return;
        set += fmt::format("{}{} = ?{}", set.empty() ? "" : ", ", e.column, place + 1);
    });
    return fmt::format("UPDATE {} SET {} WHERE id = ?1", table, set);
}

// Binds every column the statement (an insert_sql or update_sql one) names from `record`.
template <record_fields::Tabled R>
Status bind_row(sql::Statement& stmt, const R& record) {
    // A column the statement leaves out has no parameter; those between named ones may still be bound.
    const int named = stmt.parameter_count();
    Status st;
    int next = 0;
    rows::for_each_column(
        &record,
        [&](const auto& e, int place, const auto* owner) {
            using E = std::remove_cvref_t<decltype(e)>;
            if (st && place < named) st = stmt.bind(place + 1, rows::column_value<E::kind>(owner->*e.member));
        },
        next);
    return st;
}

// Runs an insert_sql or update_sql statement: every column the statement names bound from `record`.
template <record_fields::Tabled R>
Result<std::int64_t> write_row(sql::Connection& conn, std::string_view sql_text, const R& record) {
    ORV_DB_TRY(stmt, conn.prepare(sql_text));
    ORV_DB_CHECK(bind_row(stmt, record));
    return stmt.run();
}

// The same with the cache's statement.
template <record_fields::Tabled R>
Result<std::int64_t> write_row(sql::StatementCache& cache, std::string_view sql_text, const R& record) {
    ORV_DB_TRY(stmt, cache.get(sql_text));
    ORV_DB_CHECK(bind_row(*stmt, record));
    return stmt->run();
}

// A user's edit: the local-edit mark first, then `write(conn)` (a Status or a Result), under one lock hold but
// not in one transaction, so a failing write leaves the mark applied.
template <typename Write>
Status local_edit(Database& db, Write&& write) {
    return db.with_connection([&](sql::Connection& conn) -> Status {
        ORV_DB_CHECK(note_local_edit_locked(conn));
        ORV_DB_CHECK(write(conn));
        return {};
    });
}

// The same with one statement and its arguments.
template <typename... Args>
Status local_edit_sql(Database& db, std::string_view sql_text, const Args&... args) {
    return local_edit(db, [&](sql::Connection& conn) { return sql::execute(conn, sql_text, args...); });
}

// The same with a whole-row statement (insert_sql or update_sql) of `record`.
template <record_fields::Tabled R>
Status local_edit_row(Database& db, const std::string& sql_text, const R& record) {
    return local_edit(db, [&](sql::Connection& conn) { return write_row(conn, sql_text, record); });
}

// UPDATE, then INSERT when no row changed (no UPSERT in this SQLite); an existing row keeps its `kept`
// columns.
template <record_fields::Tabled R>
Status update_or_insert(sql::Connection& conn, std::string_view table, const R& record,
                        std::initializer_list<std::string_view> kept = {}) {
    ORV_DB_TRY(changed, write_row(conn, update_sql<R>(table, kept), record));
    if (changed > 0) return {};
    ORV_DB_CHECK(write_row(conn, insert_sql<R>("INSERT", table), record));
    return {};
}

}  // namespace orv::database
