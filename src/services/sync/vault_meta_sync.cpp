#include "services/sync/vault_meta_sync.hpp"

#include "core/json.hpp"
#include "core/text.hpp"
#include "filelog/log.hpp"
#include "services/coverage/coverage_policy.hpp"
#include "services/store/database.hpp"
#include "services/sync/push_builder.hpp"
#include "services/sync/sync_push.hpp"
#include "services/sync/sync_service.hpp"
#include "services/vault/vault_service.hpp"

namespace orv::sync_service {

using K = SyncError::Kind;
using log::Level;

namespace {

// An error or an absent row is an empty document.
std::string stored_document(Database& db) {
    auto text = db.get_setting("cloud_settings_v1");
    if (!text || !*text) return {};
    return std::move(**text);
}

SyncAction set_settings(std::string document) { return SyncAction{SyncAction::SetSettings{std::move(document)}}; }

struct LocalPush {
    std::vector<SyncAction> actions;
    std::vector<Host> pending_hosts;  // the hosts pushed while pending, as read
};

// The records of the local database as upserts: hosts and identities must be readable, groups and snippets
// are left out when they are not. The hosts pending an upsert are kept as read, to be settled afterwards.
Result<std::vector<SyncAction>> local_upserts(Database& db, std::vector<Host>& pending_hosts) {
    std::vector<SyncAction> out;
    auto hosts = db.get_all_hosts();
    if (!hosts) return fail(std::move(hosts.error()));
    for (const auto& h : *hosts) {
        out.push_back(SyncAction::upsert(WireEntity{WireHost::from_host(h)}));
        if (h.sync_status == 1) pending_hosts.push_back(h);
    }
    auto identities = db.list_identities();
    if (!identities) return fail(std::move(identities.error()));
    for (const auto& i : *identities) out.push_back(SyncAction::upsert(WireEntity{WireIdentity::from_identity(i)}));
    if (auto groups = db.list_groups())
        for (const auto& g : *groups) out.push_back(SyncAction::upsert(WireEntity{WireGroup::from_group(g)}));
    if (auto snippets = db.list_snippets())
        for (const auto& s : *snippets)
            out.push_back(SyncAction::upsert(WireEntity{command_coverage::wire_snippet_from(s)}));
    return out;
}

// Settles each pending host whose upsert the service confirmed, while its row is still as it was pushed.
void settle_confirmed_hosts(Database& db, const std::vector<Host>& hosts, const PushReceipt& receipt) {
    for (const auto& h : hosts) {
        if (!receipt.confirmed.contains(confirmation_key("upsert", WireEntityType::Host, h.id))) continue;
        if (auto st = db.settle_pushed_host(h); !st)
            log::at(Level::Warn, kLogTarget, "[Sync] force_push host acknowledgement deferred host_id:{} error:{}",
                    h.id, st.error());
    }
}

// The settings action that stamps this device's vault metadata, or none (each reason logged).
std::optional<SyncAction> restamp_action(SyncService& sync) {
    auto meta = vault_service::require_local_vault(*sync.vault());
    if (!meta) {
        log::at(Level::Warn, kLogTarget, "[Sync] force_push ensure_vault_id failed error:{}", meta.error());
        return std::nullopt;
    }
    if (!sync.vault()->verifier()) {
        log::at(Level::Warn, kLogTarget,
                "[Sync] force_push verifier missing — meta restamp skipped (vault not unlocked?)");
        return std::nullopt;
    }
    auto document = inject_vault_meta(stored_document(*sync.db()), *meta);
    if (!document) {
        log::at(Level::Warn, kLogTarget, "[Sync] inject_vault_meta failed during force push error:{}",
                document.error());
        return std::nullopt;
    }
    return set_settings(std::move(*document));
}

}  // namespace

Result<std::string> inject_vault_meta(std::string_view document, const vault::VaultMeta& meta) {
    json::Value doc = json::Value::object();
    if (!text::trim(document).empty()) {
        auto parsed = json::parse_strict(document);
        if (!parsed) return fail("cloud_settings is not valid JSON: " + parsed.error());
        if (!parsed->is_object()) return fail("cloud_settings root is not an object");
        doc = std::move(*parsed);
    }
    doc["vault_meta"] = meta.to_value();
    return json::compact(doc);
}

rt::Task<SyncStatus> publish_vault_meta(std::shared_ptr<SyncService> sync, vault::VaultMeta meta,
                                        std::string auth_token) {
    auto db = sync->db();
    auto job = [db, meta = std::move(meta)]() -> Result<std::string> {
        auto document = inject_vault_meta(stored_document(*db), meta);
        if (!document) return document;
        if (auto st = db->set_setting("cloud_settings_v1", *document); !st)
            log::at(Level::Warn, kLogTarget, "[Sync] publish_vault_meta local mirror failed error:{}", st.error());
        return document;
    };
    auto document = co_await rt::spawn_blocking(std::move(job));
    if (!document) co_return sync_fail(K::InvalidRequest, std::move(document.error()));
    std::vector<SyncAction> actions;
    actions.push_back(set_settings(std::move(*document)));
    co_return co_await push_internal(std::move(sync), std::move(actions), std::move(auth_token), false, true);
}

std::optional<vault::VaultMeta> cached_cloud_vault_meta(Database& db) {
    auto text = db.get_setting("cloud_settings_v1");
    if (!text || !*text) return std::nullopt;
    return vault::cloud_settings_vault_meta(**text);
}

rt::Task<SyncResult<std::size_t>> force_push_all_local(std::shared_ptr<SyncService> sync, std::string auth_token) {
    auto job = [sync]() -> Result<LocalPush> {
        LocalPush out;
        auto actions = local_upserts(*sync->db(), out.pending_hosts);
        if (!actions) return fail(std::move(actions.error()));
        out.actions = std::move(*actions);
        if (auto stamp = restamp_action(*sync)) out.actions.push_back(std::move(*stamp));
        return out;
    };
    auto local = co_await rt::spawn_blocking(std::move(job));
    if (!local) co_return sync_fail(K::Database, std::move(local.error()));
    const auto count = local->actions.size();
    auto receipt = std::make_shared<PushReceipt>();
    auto pushed = co_await push_internal(sync, std::move(local->actions), std::move(auth_token), false, true, receipt);
    auto settle = [db = sync->db(), hosts = std::move(local->pending_hosts), receipt] {
        settle_confirmed_hosts(*db, hosts, *receipt);
    };
    co_await rt::spawn_blocking(std::move(settle));
    if (!pushed) co_return std::unexpected(std::move(pushed.error()));
    co_return count;
}

}  // namespace orv::sync_service
