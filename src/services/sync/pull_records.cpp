#include "services/sync/pull_records.hpp"

#include <algorithm>
#include <array>
#include <deque>
#include <span>
#include <unordered_set>

#include "core/json_form.hpp"
#include "core/vault_text.hpp"
#include "filelog/log.hpp"
#include "services/coverage/command_bodies.hpp"
#include "services/coverage/coverage_policy.hpp"
#include "services/store/database.hpp"
#include "services/sync/push_builder.hpp"
#include "services/sync/sync_service.hpp"
#include "services/vault/vault_service.hpp"

namespace orv::sync_service {

using K = SyncError::Kind;
using log::Level;

namespace {

constexpr std::array<std::string_view, 3> kCredentialFields = {"password", "private_key", "passphrase"};
constexpr std::string_view kEntityPendingPrefix = "coverage_entity_pending:";
// Pulled hosts written per transaction: a commit writes the touched pages of the file again and syncs it, so
// fewer commits write less. A batch holds its hosts' baselines until it is written (the rows point at the
// pulled hosts); the bound keeps that copy, the connection lock and the write-ahead log of one commit small.
constexpr std::size_t kHostWriteBatch = 10000;

std::set<std::string> ids_of(const auto& records) {
    std::set<std::string> out;
    for (const auto& r : records) out.insert(r.id);
    return out;
}

// The same as views of the records' ids, for the long lists: no id is copied.
std::unordered_set<std::string_view> id_views(const auto& records) {
    std::unordered_set<std::string_view> out;
    out.reserve(records.size());
    for (const auto& r : records) out.emplace(r.id);
    return out;
}

// Whether a pulled record holds a command body text at all: most hold none, and then there is nothing to open.
bool carries_bodies(std::string_view store, const json::Value& pulled) {
    auto paths = command_coverage::command_body_paths(store, pulled);
    if (!paths) return true;  // the full check reports the fault
    for (const auto& path : *paths) {
        const auto* body = command_coverage::value_at_path(pulled, path);
        if (body != nullptr && body->is_string()) return true;
    }
    return false;
}

// Before the pulled copy replaces the baseline: a baseline whose bodies open is kept when the pulled bodies
// do not (only while the key is at hand).
SyncStatus keep_last_good(Database& db, const std::optional<vault::VaultKey>& key, std::string_view store,
                          const json::Value& pulled) {
    if (!key || !carries_bodies(store, pulled)) return {};
    if (auto st = command_coverage::accept_pulled_bodies(db, store, pulled, *key); !st)
        return sync_fail(K::InvalidRequest, st.error());
    return {};
}

// The baseline of a record: the server's raw object as received, or the record encoded when the answer has none.
template <typename Record>
json::Value baseline_of(const RawCopies& raw, std::string_view store, const Record& record) {
    if (auto text = raw.find(store, record.id)) {
        auto value = json::Value::parse(*text, nullptr, false);
        if (!value.is_discarded()) return value;
    }
    return record.to_value();
}

// A host's baseline as stored text, after the last-good check. A raw copy already in compact form is what
// parsing and printing it would give, and one that names no startup command holds no command body: such a
// copy is stored as it stands, a view of the answer's text, without a tree or a copy of it being made. Any
// other baseline is printed into `made`, which holds it until it is written.
SyncResult<std::string_view> host_baseline(const RawCopies& raw, Database& db,
                                           const std::optional<vault::VaultKey>& key, const WireHost& host,
                                           std::deque<std::string>& made) {
    if (auto text = raw.find("hosts", host.id);
        text && json::is_compact_form(*text) && text->find("\"startup_command") == std::string_view::npos)
        return *text;
    const auto baseline = baseline_of(raw, "hosts", host);
    if (auto st = keep_last_good(db, key, "hosts", baseline); !st) return std::unexpected(std::move(st.error()));
    return made.emplace_back(json::compact(baseline));
}

// Ids of identities and groups whose change still waits in the entity queue: the service has not seen it.
Result<std::set<std::string>> queued_entity_ids(Database& db, std::string_view kind) {
    auto queued = db.list_entity_pending();
    if (!queued) return fail(std::move(queued.error()));
    const auto prefix = fmt::format("{}{}:", kEntityPendingPrefix, kind);
    std::set<std::string> out;
    for (const auto& [key, value] : *queued)
        if (key.starts_with(prefix)) out.insert(key.substr(prefix.size()));
    return out;
}

// Whether a local edit was recorded since the request went out: a record created meanwhile is missing from the
// answer without being stale. Read after the local rows were listed, so that every listed row is covered.
bool edited_during_pull(Database& db, const PulledRecords& in, std::string_view kind) {
    if (!in.edit_epoch) return false;
    auto now = db.get_setting("coverage_edit_epoch");
    if (now && now->value_or("0") == *in.edit_epoch) return false;
    log::at(Level::Info, kLogTarget, "[Sync] pull: stale {} pass skipped reason:local_edit_during_pull", kind);
    return true;
}

Result<bool> snippet_queued(Database& db, const std::string& id) {
    auto queued = db.list_snippet_pending();
    if (!queued) return fail(std::move(queued.error()));
    for (const auto& entry : *queued)
        if (entry.first == id) return true;
    return false;
}

// The key a stage's last-good check opens bodies with, taken once per stage; none while locked.
std::optional<vault::VaultKey> stage_key(const VaultService& vault) {
    auto key = vault.key_snapshot();
    return key ? std::move(*key) : std::nullopt;
}

// The hosts stage: the key, and whether the account's coverage covers command bodies, read once when the first
// host that carries a command list needs it.
struct HostStage {
    Database& db;
    const VaultService& vault;
    const PulledRecords& in;
    std::optional<vault::VaultKey> key;
    std::optional<bool> commands_covered;
};

// Whether the row's single startup command goes before the host is written: its command list is covered.
SyncResult<bool> clears_startup_command(HostStage& stage, const WireHost& host) {
    auto it = host.extra.find("startup_commands");
    if (it == host.extra.end() || !it->second.is_array() || it->second.empty()) return false;
    if (!stage.commands_covered) {
        auto policy = vault_coverage::read_vault_coverage_file(stage.db);
        if (!policy) return sync_fail(K::InvalidRequest, policy.error());
        stage.commands_covered = vault_coverage::commands_covered(*policy);
    }
    return *stage.commands_covered;
}

bool has_sealed_credential(const WireHost& host) {
    const auto& c = host.ssh_config;
    for (const auto* field : {&c.password, &c.private_key, &c.passphrase})
        if (*field && is_sealed(std::string_view(**field))) return true;
    return false;
}

void open_host_credentials(const VaultService& vault, WireHost& host) {
    std::array<std::optional<std::string>*, 3> fields = {&host.ssh_config.password, &host.ssh_config.private_key,
                                                         &host.ssh_config.passphrase};
    for (std::size_t i = 0; i < fields.size(); ++i) {
        // Most pulled hosts carry no sealed credential: their contexts are never built.
        if (!*fields[i] || !is_sealed(std::string_view(**fields[i]))) continue;
        open_if_sealed(vault, *fields[i],
                       field_context("hosts", host.id, {"ssh_config", std::string(kCredentialFields[i])}), "host");
    }
}

// One batch of pulled hosts, written in one transaction in list order. A host that stops the pull keeps the
// writes before it, its own baseline included.
SyncStatus apply_host_batch(HostStage& stage, std::span<const WireHost> hosts) {
    // Copies of the hosts whose credentials were opened; the writes point into it, or at the pulled host itself
    // when there is nothing to open.
    std::deque<WireHost> opened;
    std::deque<std::string> made;
    std::vector<PulledHostWrite> writes;
    writes.reserve(hosts.size());
    SyncStatus stopped;
    for (const auto& pulled : hosts) {
        if (stage.in.preserved_host_ids.contains(pulled.id)) {
            log::at(Level::Info, kLogTarget, "[Sync] pull: preserving validation-rejected pending host id:{}",
                    pulled.id);
            continue;
        }
        auto baseline = host_baseline(stage.in.raw, stage.db, stage.key, pulled, made);
        if (!baseline) {
            stopped = std::unexpected(std::move(baseline.error()));
            break;
        }
        PulledHostWrite write{pulled.id, *baseline};
        auto clears = clears_startup_command(stage, pulled);
        if (!clears) {
            writes.push_back(std::move(write));
            stopped = std::unexpected(std::move(clears.error()));
            break;
        }
        write.clear_startup_command = *clears;
        write.record = &pulled;
        if (stage.in.unlocked && has_sealed_credential(pulled)) {
            auto& host = opened.emplace_back(pulled);
            open_host_credentials(stage.vault, host);
            write.record = &host;
        }
        writes.push_back(std::move(write));
    }
    if (writes.empty()) return stopped;
    if (auto st = stage.db.store_pulled_hosts(writes); !st) return sync_fail(K::Database, st.error());
    return stopped;
}

// The local hosts the stale pass weighs, listed before the pulled hosts are written: every row the pull writes
// is one it lists, so the rows it adds change nothing about which are stale, and on a new device the list is
// read while the table is still empty instead of from every row just written. None when it cannot be read.
std::optional<std::vector<std::string>> stale_candidates(Database& db) {
    auto local = db.listed_host_ids();
    if (local) return std::move(*local);
    log::at(Level::Warn, kLogTarget, "[Sync] pull: get_all_hosts failed error:{}", local.error());
    return std::nullopt;
}

void remove_stale_hosts(Database& db, const PulledRecords& in, std::optional<std::vector<std::string>> local) {
    if (!local) return;
    if (edited_during_pull(db, in, "host") || local->empty()) return;
    const auto pulled = id_views(in.pull.hosts);
    std::vector<std::string> stale;
    for (auto& id : *local) {
        if (pulled.contains(id) || in.preserved_host_ids.contains(id)) continue;
        log::at(Level::Info, kLogTarget, "[Sync] pull: deleting stale local host id:{}", id);
        stale.push_back(std::move(id));
    }
    for (const auto& [id, error] : db.hard_delete_hosts(stale))
        log::at(Level::Warn, kLogTarget, "[Sync] pull: hard_delete_host failed id:{} error:{}", id, error);
}

// Local rows of `table` that the pull lacks, except those with a change the service has not received.
template <typename Row>
SyncStatus remove_stale(Database& db, const PulledRecords& in, std::string_view table, std::string_view kind,
                        const std::vector<Row>& local, const std::set<std::string>& pulled) {
    if (edited_during_pull(db, in, kind)) return {};
    auto queued = queued_entity_ids(db, kind);
    if (!queued) return sync_fail(K::Database, queued.error());
    for (const auto& row : local) {
        if (pulled.contains(row.id)) continue;
        if (queued->contains(row.id)) {
            log::at(Level::Info, kLogTarget, "[Sync] pull: keeping unpushed local {} id:{}", kind, row.id);
            continue;
        }
        log::at(Level::Info, kLogTarget, "[Sync] pull: deleting stale local {} id:{}", kind, row.id);
        (void)db.delete_pulled_stale(table, row.id);
    }
    return {};
}

Identity identity_row(const WireIdentity& w) {
    const auto at = static_cast<std::int64_t>(w.updated_at);
    return Identity{w.id, w.label, w.username, w.password, w.private_key, w.passphrase, at, at};
}

Group group_row(const WireGroup& w) {
    const auto at = static_cast<std::int64_t>(w.updated_at);
    auto text_or_none = [](const std::string& s) { return s.empty() ? std::nullopt : std::optional<std::string>(s); };
    return Group{w.id, w.label, w.parent_id, text_or_none(w.color), text_or_none(w.icon), at, at};
}

SyncStatus apply_hosts(Database& db, const VaultService& vault, const PulledRecords& in) {
    HostStage stage{db, vault, in, stage_key(vault), std::nullopt};
    auto local = stale_candidates(db);
    const std::span<const WireHost> hosts(in.pull.hosts);
    for (std::size_t i = 0; i < hosts.size(); i += kHostWriteBatch) {
        const auto batch = hosts.subspan(i, std::min(kHostWriteBatch, hosts.size() - i));
        if (auto st = apply_host_batch(stage, batch); !st) return st;
    }
    remove_stale_hosts(db, in, std::move(local));
    return {};
}

SyncStatus apply_identities(Database& db, const VaultService& vault, const PulledRecords& in) {
    for (const auto& pulled : in.pull.identities) {
        auto identity = decrypt_identity(vault, pulled, in.unlocked);
        if (auto st = db.upsert_identity(identity_row(identity)); !st)
            log::at(Level::Warn, kLogTarget, "[Sync] upsert_identity failed id:{} error:{}", identity.id, st.error());
    }
    auto local = db.list_identities();
    if (!local) return {};
    return remove_stale(db, in, "identities", "identity", *local, ids_of(in.pull.identities));
}

SyncStatus apply_groups(Database& db, const PulledRecords& in) {
    for (const auto& group : in.pull.groups)
        if (auto st = db.upsert_group(group_row(group)); !st)
            log::at(Level::Warn, kLogTarget, "[Sync] upsert_group failed id:{} error:{}", group.id, st.error());
    auto local = db.list_groups();
    if (!local) return {};
    return remove_stale(db, in, "groups", "group", *local, ids_of(in.pull.groups));
}

SyncStatus apply_snippets(Database& db, const VaultService& vault, const PulledRecords& in) {
    const auto key = stage_key(vault);
    for (const auto& snippet : in.pull.snippets) {
        auto queued = snippet_queued(db, snippet.id);
        if (!queued) return sync_fail(K::Database, queued.error());
        if (*queued) continue;
        const auto baseline = baseline_of(in.raw, "snippets", snippet);
        if (auto st = keep_last_good(db, key, "snippets", baseline); !st) return st;
        if (auto st = db.store_raw_baseline("snippets", snippet.id, json::compact(baseline)); !st)
            return sync_fail(K::Database, st.error());
        if (auto st = db.upsert_synced_snippet(snippet); !st) return sync_fail(K::Database, st.error());
    }
    auto local = db.list_snippets();
    if (!local) return {};
    if (edited_during_pull(db, in, "snippet")) return {};
    const auto pulled = ids_of(in.pull.snippets);
    for (const auto& snippet : *local) {
        if (pulled.contains(snippet.id)) continue;
        auto queued = snippet_queued(db, snippet.id);
        if (!queued) return sync_fail(K::Database, queued.error());
        if (*queued) continue;
        log::at(Level::Info, kLogTarget, "[Sync] pull: deleting stale local snippet id:{}", snippet.id);
        (void)db.delete_pulled_stale("snippets", snippet.id);
    }
    return {};
}

}  // namespace

Result<std::string> open_with_current_key(const VaultService& vault, std::string_view sealed,
                                          const vault::FieldContext& ctx) {
    auto key = vault.key_snapshot();
    if (!key) return fail(std::move(key.error()));
    if (!*key) return fail("Local vault not set up");
    return vault::decrypt_field(**key, sealed, ctx);
}

void open_if_sealed(const VaultService& vault, std::optional<std::string>& field, const vault::FieldContext& ctx,
                    std::string_view kind) {
    if (!field || !is_sealed(std::string_view(*field))) return;
    auto opened = open_with_current_key(vault, *field, ctx);
    if (!opened) {
        log::at(Level::Warn, kLogTarget, "[Sync] decrypt failed kind:{} id:{} error:{} — keeping encrypted", kind,
                ctx.entity_id, opened.error());
        return;
    }
    field = std::move(*opened);
}

WireIdentity decrypt_identity(const VaultService& vault, WireIdentity identity, bool unlocked) {
    if (!unlocked) return identity;
    std::array<std::optional<std::string>*, 3> fields = {&identity.password, &identity.private_key,
                                                         &identity.passphrase};
    for (std::size_t i = 0; i < fields.size(); ++i)
        open_if_sealed(vault, *fields[i], field_context("identities", identity.id, {std::string(kCredentialFields[i])}),
                       "identity");
    return identity;
}

SyncStatus apply_pulled_records(Database& db, const VaultService& vault, const PulledRecords& in) {
    // Hosts point at identities and groups: those come first, or a host in a group new to this device would
    // fail its foreign key and end the pull.
    if (auto st = apply_identities(db, vault, in); !st) return st;
    if (auto st = apply_groups(db, in); !st) return st;
    if (auto st = apply_hosts(db, vault, in); !st) return st;
    return apply_snippets(db, vault, in);
}

}  // namespace orv::sync_service
