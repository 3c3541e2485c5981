// Re-sealing every vault-sealed text of the store under a new key, all or nothing, and the decision on rows
// whose pending change a key rotation held back.
#include <fmt/format.h>

#include <map>

#include "services/store/database.hpp"
#include "services/store/database_internal.hpp"
#include "services/vault_crypto/vault_crypto.hpp"

namespace orv {
namespace {

using vault::FieldContext;
using vault::PathSegment;

constexpr std::string_view kBaselineInvalid = "COVERAGE_BASELINE_INVALID";
constexpr std::string_view kQueueInvalid = "COVERAGE_QUEUE_INVALID";

std::string sql_quoted(std::string_view name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"') out += '"';
    }
    return out + "\"";
}

std::vector<PathSegment> path_of(std::initializer_list<const char*> names) {
    std::vector<PathSegment> out;
    for (const char* n : names) out.push_back(PathSegment::key(n));
    return out;
}

// The field context of a sealed column value: its own store and path when mapped, else the local context.
FieldContext context_for(const std::string& table, const std::string& column, const std::string& label) {
    using Key = std::pair<std::string_view, std::string_view>;
    static const std::map<Key, std::pair<const char*, std::vector<PathSegment>>> kMapped = {
        {{"hosts", "extra"}, {"hosts", path_of({"extra"})}},
        {{"hosts", "ssh_password"}, {"hosts", path_of({"ssh_config", "password"})}},
        {{"hosts", "ssh_passphrase"}, {"hosts", path_of({"ssh_config", "passphrase"})}},
        {{"hosts", "ssh_private_key"}, {"hosts", path_of({"ssh_config", "private_key"})}},
        {{"hosts", "startup_command"}, {"hosts", path_of({"startup_command"})}},
        {{"identities", "extra"}, {"identities", path_of({"extra"})}},
        {{"identities", "password"}, {"identities", path_of({"password"})}},
        {{"identities", "passphrase"}, {"identities", path_of({"passphrase"})}},
        {{"identities", "private_key"}, {"identities", path_of({"private_key"})}},
        {{"snippets", "extra"}, {"snippets", path_of({"extra"})}},
        {{"snippets", "command"}, {"snippets", path_of({"command"})}},
        {{"command_notes", "text"}, {"notes", path_of({"text"})}},
    };
    if (auto it = kMapped.find(Key{table, column}); it != kMapped.end())
        return FieldContext{it->second.first, label, it->second.second};
    return FieldContext{"local", table + "." + column + ":" + label, {}};
}

Result<std::vector<std::string>> list_strings(sql::Connection& conn, std::string_view sql_text, int column) {
    ORV_DB_TRY(stmt, conn.prepare(sql_text));
    std::vector<std::string> out;
    for (;;) {
        ORV_DB_TRY(more, stmt.step());
        if (!more) break;
        if (auto v = stmt.text(column)) out.push_back(std::move(*v));
    }
    return out;
}

struct Walk {
    sql::Connection& conn;
    const VaultTextTransform& transform;
    bool check_only;

    Status table(const std::string& name) {
        const std::string qt = sql_quoted(name);
        ORV_DB_TRY(columns, list_strings(conn, fmt::format("PRAGMA table_info({})", qt), 1));
        std::string key_column;
        for (const char* k : {"id", "key"}) {
            if (key_column.empty() && std::find(columns.begin(), columns.end(), k) != columns.end()) key_column = k;
        }
        const std::string key_expr = key_column.empty() ? "NULL" : sql_quoted(key_column);
        const bool settings_like = name == "settings" || name == "vault_rotation_local_settings";
        for (const auto& column : columns) ORV_DB_CHECK(this->column(name, qt, column, key_expr, settings_like));
        return {};
    }

    Status column(const std::string& table, const std::string& qt, const std::string& column,
                  const std::string& key_expr, bool settings_like) {
        const std::string qc = sql_quoted(column);
        const std::string filter = settings_like ? " AND key != 'cloud_settings_v1' AND key NOT GLOB 'coverage_*'" : "";
        ORV_DB_TRY(stmt,
                   conn.prepare(fmt::format("SELECT rowid, {0}, {1} FROM {2} WHERE typeof({0})='text' AND (instr({0}, "
                                            "'vault:AES256:') > 0 OR instr({0}, 'vault:v2:') > 0){3}",
                                            qc, key_expr, qt, filter)));
        std::vector<std::pair<std::int64_t, std::string>> rewrites;
        for (;;) {
            ORV_DB_TRY(more, stmt.step());
            if (!more) break;
            ORV_DB_TRY(rowid, stmt.integer(0));
            ORV_DB_TRY(text, stmt.text(1));
            auto key = stmt.column_type(2) == SQLITE_NULL ? Result<std::string>(fail("")) : stmt.text(2);
            if (stmt.column_type(2) == SQLITE_INTEGER) key = std::to_string(*stmt.integer(2));
            const std::string label = key ? *key : "rowid:" + std::to_string(rowid);
            ORV_DB_TRY(sealed, transform(text, context_for(table, column, label)));
            rewrites.emplace_back(rowid, std::move(sealed));
        }
        if (check_only) return {};
        const std::string update = fmt::format("UPDATE {} SET {}=?1 WHERE rowid=?2", qt, qc);
        for (const auto& [rowid, value] : rewrites) ORV_DB_CHECK(sql::execute(conn, update, value, rowid));
        return {};
    }

    Status coverage_rows() {
        ORV_DB_TRY(stmt, conn.prepare("SELECT key,value FROM settings WHERE key GLOB 'coverage_raw:*' OR key GLOB "
                                      "'coverage_snippet_pending:*' OR key GLOB 'coverage_last_good:*'"));
        std::vector<std::pair<std::string, std::string>> rewrites;
        for (;;) {
            ORV_DB_TRY(more, stmt.step());
            if (!more) break;
            ORV_DB_TRY(key, stmt.text(0));
            ORV_DB_TRY(value, stmt.text(1));
            ORV_DB_TRY(ctx, coverage_context(key));
            auto parsed = json::parse_strict(value);
            if (!parsed) return fail(std::string(kBaselineInvalid));
            if (parsed->is_null()) continue;
            ORV_DB_TRY(sealed, transform(value, ctx));
            rewrites.emplace_back(std::move(key), std::move(sealed));
        }
        if (check_only) return {};
        for (const auto& [key, value] : rewrites)
            ORV_DB_CHECK(sql::execute(conn, "UPDATE settings SET value=?2 WHERE key=?1", key, value));
        return {};
    }

    static Result<FieldContext> coverage_context(std::string_view key) {
        constexpr std::string_view kPending = "coverage_snippet_pending:";
        if (key.starts_with(kPending)) return FieldContext{"snippets", std::string(key.substr(kPending.size())), {}};
        auto rest = key.substr(key.find(':') + 1);
        auto colon = rest.find(':');
        if (colon == std::string_view::npos) return fail(std::string(kBaselineInvalid));
        return FieldContext{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1)), {}};
    }

    Status receipt() {
        auto text = Database::recovery_receipt(conn);
        if (!text) return text.error() == database::kNoRows ? Status{} : fail(text.error());
        auto actions = json::parse_strict(*text);
        if (!actions || !actions->is_array()) return fail(std::string(kQueueInvalid));
        for (auto& action : *actions) ORV_DB_CHECK(receipt_action(action));
        if (check_only) return {};
        ORV_DB_CHECK(sql::execute(conn, "UPDATE settings SET value=?1 WHERE key='coverage_recovery_receipt'",
                                  json::compact(*actions)));
        return {};
    }

    Status receipt_action(json::Value& action) {
        auto store = action.is_object() ? action.find("store") : action.end();
        if (!action.is_object() || store == action.end() || !store->is_string())
            return fail(std::string(kQueueInvalid));
        const std::string store_name = store->get<std::string>();
        for (const char* member : {"mine", "base", "theirs", "merged", "fork"}) {
            auto copy = action.find(member);
            if (copy == action.end() || !copy->is_object()) continue;
            auto id = copy->find("id");
            if (id == copy->end() || !id->is_string()) return fail(std::string(kQueueInvalid));
            ORV_DB_TRY(sealed, transform(json::compact(*copy), FieldContext{store_name, id->get<std::string>(), {}}));
            auto parsed = json::parse_strict(sealed);
            if (!parsed) return fail(std::string(kQueueInvalid));
            *copy = std::move(*parsed);
        }
        return {};
    }
};

}  // namespace

Status Database::transform_vault_texts(const VaultTextTransform& transform, bool check_only) {
    ORV_DB_TRY(queued, list_entity_pending());
    if (!queued.empty()) return fail("COVERAGE_FLUSH_REQUIRED");
    return with_connection([&](sql::Connection& conn) -> Status {
        ORV_DB_TRY(tx, sql::Transaction::begin(conn));
        ORV_DB_TRY(tables, list_strings(conn,
                                        "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE "
                                        "'sqlite_%' AND name != 'vault_config'",
                                        0));
        Walk walk{conn, transform, check_only};
        for (const auto& table : tables) ORV_DB_CHECK(walk.table(table));
        ORV_DB_CHECK(walk.coverage_rows());
        ORV_DB_CHECK(walk.receipt());
        return tx.commit();
    });
}

Status Database::resolve_quarantine(bool requeue) {
    return with_connection([&](sql::Connection& conn) -> Status {
        ORV_DB_TRY(tx, sql::Transaction::begin(conn));
        for (const char* table : {"hosts", "command_notes"}) {
            const std::string stmt =
                requeue ? fmt::format(
                              "UPDATE {} SET sync_status=CASE sync_status WHEN ?1 THEN 2 ELSE 1 END WHERE "
                              "sync_status IN (?1,?2)",
                              table)
                        : fmt::format("DELETE FROM {} WHERE sync_status IN (?1,?2)", table);
            ORV_DB_CHECK(sql::execute(conn, stmt, std::int64_t{4}, std::int64_t{3}));
        }
        return tx.commit();
    });
}

}  // namespace orv
