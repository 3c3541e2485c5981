/*
 * Seals credentials that are plain both in the local rows and in the service's copy, then pushes
 * the sealed records. upgrade_plaintext_credentials() starts with a local check that costs no
 * request, then pulls and has scan_answer() reduce the answer to the ids that are plain there.
 * seal_local() seals and writes the matching rows and collects the actions, which go out in a
 * single push. The local rows are written before that push, so each must already be pending or
 * queued in case the push never happens.
 */
#include "services/sync/credential_upgrade.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/store/database.hpp"
#include "services/sync/push_builder.hpp"
#include "services/sync/sync_gate.hpp"
#include "services/sync/sync_push.hpp"
#include "services/sync/sync_request.hpp"
#include "services/sync/sync_service.hpp"
#include "services/vault/vault_service.hpp"

namespace orv::sync_service {

using K = SyncError::Kind;
using log::Level;

namespace {

// The order is fixed: seal_fields() pairs these names by index with the pointer arrays built in
// seal_local(), and each name becomes part of the context its value is sealed under.
constexpr const char* kFields[] = {"password", "private_key", "passphrase"};

bool host_has_plaintext(const Host& h) {
    const auto& s = h.ssh_config;
    return is_plaintext_credential(s.password) || is_plaintext_credential(s.private_key) ||
           is_plaintext_credential(s.passphrase);
}

bool identity_has_plaintext(const Identity& i) {
    return is_plaintext_credential(i.password) || is_plaintext_credential(i.private_key) ||
           is_plaintext_credential(i.passphrase);
}

// Rows held back by a vault change (3, 4) are never touched.
bool host_in_play(const Host& h) { return h.sync_status != 3 && h.sync_status != 4; }

std::unexpected<SyncError> db_fail(std::string text) { return sync_fail(K::Database, std::move(text)); }

// Hosts are checked first, and one match answers without reading the identities. Hosts held back
// by a vault change do not count, so they alone never cause a pull.
SyncResult<bool> any_local_plaintext(Database& db) {
    auto hosts = db.get_all_hosts();
    if (!hosts) return db_fail(std::move(hosts.error()));
    if (std::any_of(hosts->begin(), hosts->end(),
                    [](const Host& h) { return host_in_play(h) && host_has_plaintext(h); }))
        return true;
    auto identities = db.list_identities();
    if (!identities) return db_fail(std::move(identities.error()));
    return std::any_of(identities->begin(), identities->end(), identity_has_plaintext);
}

// Ids gathered over every pull result of one response; an id that appears twice counts once.
struct CloudPlain {
    std::set<std::string> hosts;
    std::set<std::string> identities;
};

// The ids whose cloud copy is plain, or none when an answer belongs to another generation.
std::optional<CloudPlain> scan_answer(const SyncResponse& response, const std::optional<std::string>& local_id) {
    CloudPlain plain;
    for (const auto& result : response.data) {
        // Results of other kinds are passed over. A response without any pull result gives empty
        // sets, which the caller treats as nothing to do.
        const auto* pull = std::get_if<SyncActionResult::Pull>(&result.result);
        if (!pull) continue;
        auto gen = answer_generation(*pull, local_id);
        // Both tests are needed: without a local vault id, an answer that carries vault metadata
        // is still decided as Current but does not match. One such result discards the ids
        // collected so far.
        if (gen.decision != GenerationDecision::Current || !gen.matches) {
            log::at(Level::Info, kLogTarget,
                    "[Sync] credential upgrade skipped reason:generation_not_current decision:{}",
                    decision_name(gen.decision));
            return std::nullopt;
        }
        for (const auto& h : pull->hosts)
            if (has_plaintext_credential(h)) plain.hosts.insert(h.id);
        for (const auto& i : pull->identities)
            if (has_plaintext_credential(i)) plain.identities.insert(i.id);
    }
    return plain;
}

// Seals the three values in place, stopping at the first error. Fields sealed before the error
// have changed only in memory, since the caller returns before writing that row. The prefix places
// the field within the record: a host's password has the names ssh_config and password, an
// identity's only password.
SyncStatus seal_fields(const VaultService& vault, const std::string& store, const std::string& id,
                       const std::vector<std::string>& prefix, std::optional<std::string>* values[3]) {
    for (int f = 0; f < 3; ++f) {
        auto names = prefix;
        names.emplace_back(kFields[f]);
        auto sealed = seal_if_plaintext(*values[f], vault, field_context(store, id, names));
        if (!sealed) return sealed;
    }
    return {};
}

// What the local step made: the counts, the actions to push, and the queue markers of the identities.
struct Sealed {
    UpgradeCounts counts;
    std::vector<SyncAction> actions;
    std::vector<std::pair<std::string, std::string>> identity_markers;  // key, action text
};

// Each row is written on its own, with no transaction around the loop. After an error part way,
// the rows already written stay sealed and remain pending or queued, although their actions are
// not returned for this run's push.
SyncResult<Sealed> seal_local(Database& db, const VaultService& vault, const CloudPlain& plain) {
    auto hosts = db.get_all_hosts();
    if (!hosts) return db_fail(std::move(hosts.error()));
    auto identities = db.list_identities();
    if (!identities) return db_fail(std::move(identities.error()));
    Sealed out;
    for (auto& h : *hosts) {
        // The local row is tested again because it may have been edited or sealed while the pull
        // was running.
        if (!host_in_play(h) || !plain.hosts.contains(h.id) || !host_has_plaintext(h)) continue;
        auto& s = h.ssh_config;
        std::optional<std::string>* values[3] = {&s.password, &s.private_key, &s.passphrase};
        if (auto st = seal_fields(vault, "hosts", h.id, {"ssh_config"}, values); !st)
            return std::unexpected(std::move(st.error()));
        // Pending from here on: the automatic sync pushes it again if this run's push does not.
        if (auto st = db.update_host(h); !st) return db_fail(std::move(st.error()));
        out.actions.push_back(SyncAction::upsert(WireEntity{WireHost::from_host(h)}));
        ++out.counts.hosts;
    }
    for (auto& i : *identities) {
        if (!plain.identities.contains(i.id) || !identity_has_plaintext(i)) continue;
        std::optional<std::string>* values[3] = {&i.password, &i.private_key, &i.passphrase};
        if (auto st = seal_fields(vault, "identities", i.id, {}, values); !st)
            return std::unexpected(std::move(st.error()));
        // Built after sealing, so the text stored in the queue holds the sealed values and not the
        // plain ones.
        auto action = SyncAction::upsert(WireEntity{WireIdentity::from_identity(i)});
        // There is one key per identity, so a later action queued under it replaces this one.
        auto key = fmt::format("coverage_entity_pending:identity:{}", i.id);
        auto text = action.serialize();
        // Queued before the sealed row is written: an identity has no pending state of its own, and a sealed
        // local copy must never leave the cloud copy plain with nothing left to send.
        if (auto st = db.note_local_edit(); !st) return db_fail(std::move(st.error()));
        if (auto st = db.set_setting(key, text); !st) return db_fail(std::move(st.error()));
        if (auto st = db.update_identity(i); !st) return db_fail(std::move(st.error()));
        // The exact text is kept because the entry is later removed only if it still holds this
        // text.
        out.identity_markers.emplace_back(std::move(key), std::move(text));
        out.actions.push_back(std::move(action));
        ++out.counts.identities;
    }
    return out;
}

// Moves the work to a blocking thread so that database access and sealing do not hold up the
// coroutine's own. The callable is moved in and should own what it captures.
template <typename F>
auto blocking(F f) {
    return rt::spawn_blocking(std::move(f));
}

}  // namespace

std::string_view decision_name(GenerationDecision d) {
    switch (d) {
        case GenerationDecision::Current:
            return "Current";
        case GenerationDecision::Rotating:
            return "Rotating";
        case GenerationDecision::Changed:
            return "Changed";
    }
    // Reached only by a value outside the enumeration.
    return "Current";
}

// Being retired or differing from the answer's vault id outranks a running rotation: with local id
// A, A among the retired ids and state "rotating", the decision is Changed. Without a local id,
// only the rotation state counts.
AnswerGeneration answer_generation(const SyncActionResult::Pull& pull, const std::optional<std::string>& local_id) {
    const bool rotating = pull.vault_rotation && pull.vault_rotation->state == "rotating";
    const auto moving = rotating ? GenerationDecision::Rotating : GenerationDecision::Current;
    const auto& retired = pull.retired_vault_ids;
    AnswerGeneration out;
    if (!local_id)
        out.decision = moving;
    else if (std::find(retired.begin(), retired.end(), *local_id) != retired.end())
        out.decision = GenerationDecision::Changed;
    else if (pull.vault_meta && pull.vault_meta->vault_id != *local_id)
        out.decision = GenerationDecision::Changed;
    else
        out.decision = moving;
    // Stricter than the decision. With metadata, a local id must exist and be equal; without it,
    // no vault may have been retired. Local id A, no metadata and retired [B] is thus Current but
    // no match.
    out.matches = pull.vault_meta ? (local_id && *local_id == pull.vault_meta->vault_id) : retired.empty();
    return out;
}

rt::Task<SyncResult<UpgradeCounts>> upgrade_plaintext_credentials(std::shared_ptr<SyncService> sync,
                                                                  std::string auth_token) {
    if (!co_await sync->vault()->is_not_locked()) co_return UpgradeCounts{};
    auto db = sync->db();
    auto precheck = [db] { return any_local_plaintext(*db); };
    auto any = co_await blocking(std::move(precheck));
    if (!any) co_return std::unexpected(std::move(any.error()));
    if (!*any) co_return UpgradeCounts{};

    // Remembered before the first request so that a change of account during the pull can be
    // noticed.
    const auto account = sync->auth()->tarsel_id();
    if (auto gate = co_await vault_rotation::sync_gate(sync); !gate) co_return std::unexpected(std::move(gate.error()));
    SyncRequest scan;
    scan.actions.push_back(SyncAction{SyncAction::Pull{}});
    auto answer = co_await coverage_request(sync, std::move(scan), "");
    if (!answer) co_return std::unexpected(std::move(answer.error()));
    auto plain = scan_answer(answer->response, sync->vault()->vault_id());
    if (!plain) co_return UpgradeCounts{};
    log::at(Level::Info, kLogTarget, "[Sync] cloud plaintext credential scan hosts:{} identities:{}",
            plain->hosts.size(), plain->identities.size());
    if (plain->hosts.empty() && plain->identities.empty()) co_return UpgradeCounts{};
    // The ids came from the account that was pulled; after a switch they must not select rows of
    // another account.
    if (sync->auth()->tarsel_id() != account) {
        log::at(Level::Info, kLogTarget, "[Sync] credential upgrade skipped reason:account_changed");
        co_return UpgradeCounts{};
    }

    auto vault = sync->vault();
    auto seal = [db, vault, p = std::move(*plain)] { return seal_local(*db, *vault, p); };
    auto sealed = co_await blocking(std::move(seal));
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    // Copied out because the actions are moved into the push below, while the counts are needed at
    // the end.
    const auto counts = sealed->counts;
    // The service may hold plain copies for which no local row qualifies, so there can be nothing
    // to push even though the scan found ids.
    if (sealed->actions.empty()) co_return UpgradeCounts{};
    log::at(Level::Info, kLogTarget, "[Sync] upgrading plaintext credentials hosts:{} identities:{}", counts.hosts,
            counts.identities);

    std::string token = std::move(auth_token);
    // The caller's token takes precedence; the session's is used only when that is empty.
    if (token.empty()) token = sync->auth()->session_id().value_or("");
    if (token.empty()) {
        log::at(Level::Warn, kLogTarget,
                "[Sync] upgrade_plaintext_credentials no auth token — local rows wrapped but push deferred");
        // The counts are still reported, since the rows have been sealed and wait as pending or
        // queued.
        co_return counts;
    }
    auto pushed = co_await push_internal(sync, std::move(sealed->actions), std::move(token), true, false);
    // Returning here leaves the identity entries in the queue, so the sealed copies can still be
    // sent later.
    if (!pushed) co_return std::unexpected(std::move(pushed.error()));
    // The push took them: their queue entries go, unless an edit since put another action there.
    auto markers = std::move(sealed->identity_markers);
    auto clear = [db, markers = std::move(markers)] {
        for (const auto& [key, text] : markers)
            if (auto st = db->delete_setting_if(key, text); !st)
                log::at(Level::Warn, kLogTarget, "[Sync] credential upgrade queue clear failed error:{}", st.error());
    };
    co_await blocking(std::move(clear));
    co_return counts;
}

}  // namespace orv::sync_service
