// The signed-in user's local store: one SQLCipher connection behind a blocking mutex (the connection lock)
// and the file path behind a mutex of its own. Every row operation holds the connection lock for its own
// statements only and returns its error as text; nothing here throws to the caller.
#pragma once

#include <array>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "services/records/records.hpp"
#include "services/store/sqlite_connection.hpp"

namespace orv {

struct WireHost;
struct WireSnippet;
struct NoteConflict;  // services/database_conflicts.hpp
namespace vault {
struct VaultConfig;   // services/vault_meta.hpp
struct FieldContext;  // services/vault_crypto_v2.hpp
}  // namespace vault

// One pulled host as a pull stores it: its coverage baseline, then the clearing of the row's single startup
// command when asked, then the row itself. The id and the baseline are views, of the pulled host and of the
// answer's text (or of a baseline the caller made), which outlive the write: a batch of thousands copies neither.
struct PulledHostWrite {
    std::string_view id;
    std::string_view baseline;
    bool clear_startup_command = false;
    // None: only the baseline is written (this host stopped the pull right after it).
    const WireHost* record = nullptr;
};

// Re-seals one stored text under its field context (the caller binds the old and the new key): the new text
// or an error that stops the whole walk.
using VaultTextTransform = std::function<Result<std::string>(std::string_view text, const vault::FieldContext& ctx)>;

// The 32-byte key of the encrypted database file.
using DbKey = std::array<std::uint8_t, 32>;

// Why applying the database key failed: the key does not open the file, or anything else.
struct KeyApplyError {
    enum class Kind { WrongKey, Failed };
    Kind kind = Kind::Failed;
    std::string message;
};

inline constexpr std::string_view kDatabaseLockPoisoned = "Database lock poisoned";

class Database {
public:
    // Built by `init_open`; public for the handle's own tests.
    Database(std::string path, sql::Connection conn);
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // ---- Handle: open, key, switch, relock ----
    Status open_plain();
    std::expected<void, KeyApplyError> apply_db_key(const DbKey& key);
    Status switch_db(const std::string& new_path);
    Status relock();
    // The vault lock's reopen: the current connection is closed whatever happens. When the file cannot be
    // opened again the handle is left without a connection, so every statement fails until the next open.
    Status close_and_relock();
    Status init_schema();
    // Whether the current connection can read the file (false for an encrypted file without its key).
    bool is_readable();
    std::string path() const;

    // Runs `f(conn)` under the connection lock. `f` returns a Result or Status. A poisoned lock gives
    // "Database lock poisoned" without running `f`; an exception escaping `f` poisons the lock and comes
    // back as its text.
    template <typename F>
    auto with_connection(F&& f) -> std::invoke_result_t<F, sql::Connection&>;

    // ---- Settings ----
    Result<std::optional<std::string>> get_setting(std::string_view key);
    Status set_setting(std::string_view key, std::string_view value);
    Status delete_setting(std::string_view key);
    Status delete_setting_if(std::string_view key, std::string_view value);
    Result<std::map<std::string, std::string>> list_user_settings();

    // ---- Coverage bookkeeping ----
    Status note_local_edit();
    Status mark_fresh_pull(std::string_view epoch);
    Status clear_settings_pending(std::string_view epoch);
    Result<bool> coverage_is_clean();
    Result<std::vector<std::pair<std::string, std::string>>> list_entity_pending();
    // (snippet id, queued value); no value for a queued delete.
    Result<std::vector<std::pair<std::string, std::optional<json::Value>>>> list_snippet_pending();
    Result<std::vector<json::Value>> list_last_good();
    Status settle_snippet_pending(std::string_view snippet_id, const std::optional<json::Value>& pushed);
    Status apply_settings_batch(std::string_view snippet_id, const std::optional<json::Value>& pushed) {
        return settle_snippet_pending(snippet_id, pushed);
    }
    Status restore_snippet(const Snippet& snippet, const json::Value& pending);
    Status delete_snippet_queued(std::string_view snippet_id);
    Result<std::vector<json::Value>> pending_summary();
    // The `coverage_recovery_receipt` value on a connection the caller already holds under the lock; the
    // no-rows error when absent.
    static Result<std::string> recovery_receipt(sql::Connection& conn);

    // ---- Groups, identities, snippets ----
    Status insert_group(const Group& group);
    Status delete_group(std::string_view id);
    Result<std::vector<Group>> list_groups();
    Status insert_identity(const Identity& identity);
    Status update_identity(const Identity& identity);
    Status delete_identity(std::string_view id);
    Result<std::vector<Identity>> list_identities();
    Status delete_snippet(std::string_view id);
    Result<std::vector<Snippet>> list_snippets();

    // ---- Recents and agent workspaces ----
    Result<std::vector<ClosedTab>> list_closed_tabs();
    Status add_closed_tab(const ClosedTab& tab);
    Status delete_closed_tab(std::string_view id);
    Status clear_closed_tabs();
    Status insert_workspace(const OpencodeWorkspace& workspace);
    Result<std::optional<OpencodeWorkspace>> get_workspace(std::string_view id);
    Result<std::optional<OpencodeWorkspace>> get_workspace_by_path(std::string_view path);
    Result<std::vector<OpencodeWorkspace>> list_workspaces();
    Status touch_workspace(std::string_view id, std::int64_t used_at);
    Status rename_workspace(std::string_view id, std::string_view label);
    Status delete_workspace(std::string_view id);

    // ---- Hosts ----
    Status insert_host(const Host& host);
    Status update_host(const Host& host);
    Status soft_delete_host(std::string_view id);
    Status delete_host(std::string_view id);
    Status clear_host_startup_command(std::string_view id);
    Result<std::vector<Host>> get_all_hosts();
    // The ids of the hosts `get_all_hosts` lists, without reading the rows.
    Result<std::vector<std::string>> listed_host_ids();
    // The hosts waiting for a push (sync status 1 or 2).
    Result<std::vector<Host>> get_pending_hosts();
    Result<std::vector<Host>> list_active_hosts() { return get_pending_hosts(); }
    // The one host of that id that `get_all_hosts` / `get_pending_hosts` would give, read by its key; none when
    // those lists would not hold it.
    Result<std::optional<Host>> get_listed_host(std::string_view id);
    Result<std::optional<Host>> get_pending_host(std::string_view id);
    ExtraMap get_host_extra(std::string_view id);
    std::optional<std::string> get_host_label(std::string_view id);
    std::optional<std::int64_t> get_host_sync_status(std::string_view id);
    std::optional<HostLinks> get_host_links(std::string_view id);
    // The hosts whose pending change is held back by a vault key rotation (sync status 3 or 4).
    Result<std::set<std::string>> host_ids_by_status();

    // ---- Writes of the sync engine ----
    // Stores a pulled host (synced, vault-protected), keeping the local creation time and, when the record
    // has none, the local startup command.
    Status upsert_host_from_wire(const WireHost& record);
    Status upsert_synced_host(const WireHost& record) { return upsert_host_from_wire(record); }
    Status upsert_synced_snippet(const WireSnippet& record);
    // Stores pulled hosts in order in one transaction, each write as its single form above would. The first
    // failure ends the walk; what was written before it is committed all the same and the failure returned.
    Status store_pulled_hosts(std::span<const PulledHostWrite> hosts);
    // Marks a pushed host synced (or removes a pushed delete) only while the row still holds what was pushed,
    // and refreshes its coverage baseline in the same transaction.
    Status settle_pushed_host(const Host& pushed);
    // The writes of a pull: each commits alone and, unlike a user's edit, leaves the local-edit mark alone.
    Status upsert_identity(const Identity& identity);
    Status upsert_group(const Group& group);
    Status store_raw_baseline(std::string_view store, std::string_view id, std::string_view raw_json);
    Status hard_delete_host(std::string_view id) { return delete_host(id); }
    // Removes hosts the account no longer holds, in one transaction; a host that cannot be removed is skipped.
    // Gives each skipped id with its error (every id when the transaction itself fails).
    std::vector<std::pair<std::string, std::string>> hard_delete_hosts(std::span<const std::string> ids);
    // Removes a row the account no longer holds from "identities", "groups" or "snippets".
    Status delete_pulled_stale(std::string_view table, std::string_view id);
    // Applies a server-resolved recovery plan whole, or fails with "COVERAGE_EDITS_CHANGED" when a local edit
    // committed after `expected_epoch` was read.
    Status apply_recovery_plan(const std::vector<json::Value>& actions, std::string_view expected_epoch);

    // ---- Mesh hosts ----
    Result<std::vector<MeshSshAccessDevice>> list_mesh_hosts(std::string_view owner);
    Result<MeshHostExtras> list_mesh_host_extras(std::string_view owner);
    Result<std::vector<std::string>> stale_mesh_host_ids();

    // ---- Command notes ----
    Result<std::vector<CommandNote>> list_command_notes(std::string_view host_id, std::string_view command_id);
    Result<std::vector<CommandNote>> all_command_notes();
    Result<std::vector<CommandNote>> pending_command_notes();
    Result<std::vector<NoteConflict>> list_note_conflicts();
    Result<std::optional<CommandNote>> get_command_note(std::string_view id);
    Status upsert_command_note(const CommandNote& note);
    // Removes the note, then its parked conflict.
    Status delete_command_note(std::string_view id);
    // Removes a pushed delete only while the row is still a pending delete (and then its conflict).
    Status settle_deleted_note(std::string_view id);
    // Compare-and-set on what was pushed: synced at `server_token`, or only re-based when edited since.
    Status ack_pushed_note(const CommandNote& pushed, std::int64_t server_token);
    Status adopt_server_note(const CommandNote& pushed, const CommandNote& server);
    Status park_note_conflict(std::string_view id, std::string_view code, const std::optional<std::string>& theirs,
                              const std::optional<std::string>& message);
    Status drop_note_conflict(std::string_view id);
    Result<std::optional<NoteConflict>> note_conflicts(std::string_view id);

    // ---- Vault configuration ----
    // The single vault_config row; none when the table is empty.
    Result<std::optional<vault::VaultConfig>> load_vault_config();
    // Replaces the row, then rewrites the "vault-meta" copy beside the file (none for an in-memory database).
    Status save_vault_config(const vault::VaultConfig& config);

    // ---- Sign-out and key rotation ----
    // Empties the user's tables of what the sync service holds (vault_config and opencode_workspaces keep
    // their rows). Unconfirmed changes stay, and with them the settings, recents and bookkeeping of the account;
    // with none, every row goes.
    Status wipe_user_tables();
    // Wipes a readable file; a locked one is kept whole, as its rows cannot be told apart without the key.
    Status clear_user_data();
    // The hosts, identities, groups, snippets and notes whose change the sync service has not confirmed.
    Result<std::int64_t> count_unsynced_records();
    // While on, SQLite refuses every change to the file.
    Status set_query_only(bool on);

    // ---- Vault re-encryption and quarantine ----
    // Runs `transform` over every sealed text of every table (and the coverage rows and recovery receipt) in
    // one transaction; all are rewritten or none. `check_only` runs the same walk and writes nothing.
    Status transform_vault_texts(const VaultTextTransform& transform, bool check_only);
    // Held-back rows (3, 4) go back to the queue (1, 2) or are dropped, both tables together.
    Status resolve_quarantine(bool requeue);

private:
    class Guard;
    // Closes the current connection and puts `conn` in its place, under the connection lock.
    void install(sql::Connection conn);

    mutable std::mutex path_mutex_;
    std::string path_;
    std::mutex conn_mutex_;
    bool poisoned_ = false;
    sql::Connection conn_;
};

// Holds the connection lock; marks it poisoned when left by an exception.
class Database::Guard {
public:
    explicit Guard(Database& db) : db_(db), lock_(db.conn_mutex_), uncaught_(std::uncaught_exceptions()) {}
    ~Guard() {
        if (std::uncaught_exceptions() > uncaught_) db_.poisoned_ = true;
    }
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    bool poisoned() const { return db_.poisoned_; }
    sql::Connection& conn() { return db_.conn_; }

private:
    Database& db_;
    std::unique_lock<std::mutex> lock_;
    int uncaught_;
};

template <typename F>
auto Database::with_connection(F&& f) -> std::invoke_result_t<F, sql::Connection&> {
    using R = std::invoke_result_t<F, sql::Connection&>;
    try {
        Guard guard(*this);
        if (guard.poisoned()) return R(fail(std::string(kDatabaseLockPoisoned)));
        return std::forward<F>(f)(guard.conn());
    } catch (const std::exception& e) {
        return R(fail(e.what()));
    } catch (...) {
        return R(fail("unexpected failure in a database operation"));
    }
}

// Opens the database file (created, private to the user, when missing) and sets it up; an encrypted file
// that waits for its key is not an error.
Result<std::shared_ptr<Database>> init_open(const std::string& path);
std::expected<void, KeyApplyError> apply_db_key(Database& db, const DbKey& key);
Status switch_db(Database& db, const std::string& new_path);

// Test hook of the conversion: answering true for a step name makes that step fail ("checkpoint",
// "placeholder", "backup_move", "install_move", "apply_key").
struct ConversionFaults {
    std::function<bool(std::string_view step)> fail_at;
    bool fails(std::string_view step) const { return fail_at && fail_at(step); }
};
// Converts the plaintext file in place into an encrypted one under `key`; every failure leaves the file's rows
// readable (plaintext, or encrypted and reopened).
Status migrate_to_sqlcipher(Database& db, const DbKey& key, const ConversionFaults& faults = {});
// Replaces the file and its companions with a new empty plaintext database.
Status recreate_fresh(Database& db);
// Like `recreate_fresh`, but the old file, its companions and its vault-meta file are renamed to
// "<file>.mismatch-<ms>.bak" plus their suffixes, so that the old password still opens them; each rename is
// logged. Gives the new base name.
Result<std::string> set_aside_and_recreate(Database& db);
// Moves an open encrypted file to `new_key`; the old key no longer opens it.
Status rekey_database(Database& db, const DbKey& new_key);

namespace database {

// The ten `command_notes` columns every note query reads, in this order.
inline constexpr std::string_view NOTE_COLUMNS =
    "id, host_id, command_id, text, color, sort_key, updated_at, sync_status, base_updated_at, extra";

// The error text of a single-row read that found no row.
inline constexpr std::string_view kNoRows = "Query returned no rows";

// Records a local edit on a connection the caller holds under the lock: `coverage_fresh_pull` becomes
// "false", then `coverage_edit_epoch` goes up by one.
Status note_local_edit_locked(sql::Connection& conn);
// One settings value read on a connection (or transaction) the caller holds; `kNoRows` when absent.
Result<std::string> setting_in_tx(sql::Connection& conn, std::string_view key);
// Writes a settings row, inserting it or replacing its value.
Status upsert_setting(sql::Connection& conn, std::string_view key, std::string_view value);
Status upsert_setting(sql::StatementCache& cache, std::string_view key, std::string_view value);
// A host's or snippet's `extra` as compact JSON object text; none for an empty map.
std::optional<std::string> extra_to_json(const ExtraMap& extra);
// Where the "vault-meta" copy of the vault configuration lives: the database file's path + ".vault-meta".
std::string vault_meta_path(std::string_view db_path);
// A note's `extra` as stored: none for an empty object or one that does not serialise, else compact JSON.
std::optional<std::string> note_extra_text(const json::Value& extra);
// 64 lowercase hexadecimal digits of the key.
std::string hex_key(const DbKey& key);
Status add_column_if_missing(sql::Connection& conn, std::string_view table, std::string_view column,
                             std::string_view declaration);

// Row decoders: one result row of the statement's current step.
Result<CommandNote> db_map_note_row(const sql::Statement& row);
Result<std::pair<std::string, std::optional<json::Value>>> db_map_snippet_pending_row(const sql::Statement& row);
Result<json::Value> db_map_last_good_row(const sql::Statement& row);
Result<json::Value> db_map_pending_summary_row(const sql::Statement& row);

// JSON text read as a list of strings / an object; anything else gives an empty value.
std::vector<std::string> parse_string_list(const std::optional<std::string>& text);
ExtraMap parse_extra_object(const std::optional<std::string>& text);
// Any JSON text as a value; none when it does not parse.
std::optional<json::Value> parse_json_text(std::string_view text);
// The SHA-256 fingerprint ("SHA256:" + unpadded base64) of an OpenSSH one-line public key, trimmed first;
// none when it does not parse.
std::optional<std::string> openssh_fingerprint(std::string_view public_key_line);

// Steps through every row; rows the decoder refuses are left out and a stepping error ends the list.
template <typename T, typename Decode>
std::vector<T> collect_lenient(sql::Statement& stmt, Decode&& decode) {
    std::vector<T> out;
    for (;;) {
        auto more = stmt.step();
        if (!more || !*more) break;
        auto item = decode(stmt);
        if (item) out.push_back(std::move(*item));
    }
    return out;
}

// Steps through every row; the first refused row or stepping error fails the whole list.
template <typename T, typename Decode>
Result<std::vector<T>> collect_strict(sql::Statement& stmt, Decode&& decode) {
    std::vector<T> out;
    for (;;) {
        auto more = stmt.step();
        if (!more) return fail(more.error());
        if (!*more) break;
        auto item = decode(stmt);
        if (!item) return fail(item.error());
        out.push_back(std::move(*item));
    }
    return out;
}

}  // namespace database
}  // namespace orv
