#include "services/sync/pull_records.hpp"

#include <array>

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

std::set<std::string> ids_of(const auto& records) {
    std::set<std::string> out;
    for (const auto& r : records) out.insert(r.id);
    return out;
}

// The first raw element of `store` with this id, in answer order.
const json::Value* raw_record(const std::vector<json::Value>& raw_pulls, std::string_view store,
                              const std::string& id) {
    for (const auto& item : raw_pulls) {
        if (!item.is_object() || !item.contains(std::string(store))) continue;
        const auto& list = item[std::string(store)];
        if (!list.is_array()) continue;
        for (const auto& element : list)
            if (element.is_object() && element.contains("id") && element["id"] == id) return &element;
    }
    return nullptr;
}

// Before the pulled copy replaces the baseline: a baseline whose bodies open is kept when the pulled bodies
// do not (only while the key is at hand).
SyncStatus keep_last_good(Database& db, const VaultService& vault, std::string_view store, const json::Value& pulled) {
    auto key = vault.key_snapshot();
    if (!key || !*key) return {};
    if (auto st = command_coverage::accept_pulled_bodies(db, store, pulled, **key); !st)
        return sync_fail(K::InvalidRequest, st.error());
    return {};
}

SyncStatus store_baseline(Database& db, const VaultService& vault, const std::vector<json::Value>& raw_pulls,
                          std::string_view store, const std::string& id, const json::Value& encoded) {
    const auto* raw = raw_record(raw_pulls, store, id);
    const json::Value& pulled = raw ? *raw : encoded;
    if (auto st = keep_last_good(db, vault, store, pulled); !st) return st;
    auto st = db.store_raw_baseline(store, id, json::compact(pulled));
    if (!st) return sync_fail(K::Database, st.error());
    return {};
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

SyncStatus clear_covered_startup_command(Database& db, const WireHost& host) {
    auto it = host.extra.find("startup_commands");
    if (it == host.extra.end() || !it->second.is_array() || it->second.empty()) return {};
    auto policy = vault_coverage::read_vault_coverage_file(db);
    if (!policy) return sync_fail(K::InvalidRequest, policy.error());
    if (!vault_coverage::commands_covered(*policy)) return {};
    if (auto st = db.clear_host_startup_command(host.id); !st) return sync_fail(K::Database, st.error());
    return {};
}

SyncStatus apply_host(Database& db, const VaultService& vault, const PulledRecords& in, WireHost host) {
    if (in.preserved_host_ids.contains(host.id)) {
        log::at(Level::Info, kLogTarget, "[Sync] pull: preserving validation-rejected pending host id:{}", host.id);
        return {};
    }
    if (auto st = store_baseline(db, vault, in.raw_pulls, "hosts", host.id, host.to_value()); !st) return st;
    if (auto st = clear_covered_startup_command(db, host); !st) return st;
    if (in.unlocked) {
        std::array<std::optional<std::string>*, 3> fields = {&host.ssh_config.password, &host.ssh_config.private_key,
                                                             &host.ssh_config.passphrase};
        for (std::size_t i = 0; i < fields.size(); ++i)
            open_if_sealed(vault, *fields[i],
                           field_context("hosts", host.id, {"ssh_config", std::string(kCredentialFields[i])}), "host");
    }
    if (auto st = db.upsert_host_from_wire(host); !st) return sync_fail(K::Database, st.error());
    return {};
}

void remove_stale_hosts(Database& db, const PulledRecords& in) {
    auto local = db.get_all_hosts();
    if (!local) {
        log::at(Level::Warn, kLogTarget, "[Sync] pull: get_all_hosts failed error:{}", local.error());
        return;
    }
    if (edited_during_pull(db, in, "host")) return;
    const auto pulled = ids_of(in.pull.hosts);
    for (const auto& host : *local) {
        if (pulled.contains(host.id) || in.preserved_host_ids.contains(host.id)) continue;
        log::at(Level::Info, kLogTarget, "[Sync] pull: deleting stale local host id:{}", host.id);
        if (auto st = db.hard_delete_host(host.id); !st)
            log::at(Level::Warn, kLogTarget, "[Sync] pull: hard_delete_host failed id:{} error:{}", host.id,
                    st.error());
    }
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
    for (const auto& host : in.pull.hosts)
        if (auto st = apply_host(db, vault, in, host); !st) return st;
    remove_stale_hosts(db, in);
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
    for (const auto& snippet : in.pull.snippets) {
        auto queued = snippet_queued(db, snippet.id);
        if (!queued) return sync_fail(K::Database, queued.error());
        if (*queued) continue;
        if (auto st = store_baseline(db, vault, in.raw_pulls, "snippets", snippet.id, snippet.to_value()); !st)
            return st;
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
