/*
 * Turns a list of sync actions into sealed requests and folds the answers into one set of
 * modification times. push_payload_builder drives it: prepare_actions drops or seals what may not
 * leave as it is, split_batches cuts the rest, and send_batch sends one batch at a time and hands
 * its answer to read_batch_answer. Requests and answers are matched through the text of
 * confirmation_key, which both sides must build alike. The modification times and the receipt are
 * shared by the batches of one push, while the rejection counts live in SyncService and outlast
 * it.
 */
#include "services/sync/push_builder.hpp"

#include <fmt/format.h>

#include "filelog/log.hpp"
#include "services/coverage/command_bodies.hpp"
#include "services/coverage/coverage_policy.hpp"
#include "services/store/database.hpp"
#include "services/sync/sync_request.hpp"
#include "services/vault/vault_service.hpp"

namespace orv::sync_service {

using K = SyncError::Kind;
using log::Level;

namespace {

// These names both select the member in credential() and form the last path segment of the field
// context. A name added here needs its own branch in credential(), since an unknown name falls
// through to the passphrase.
constexpr std::string_view kCredentialFields[] = {"password", "private_key", "passphrase"};

// An action of no listed kind gives an empty view, which push_categories takes as "leave it out".
std::string_view category_of(const SyncAction& a) {
    if (const auto* u = std::get_if<SyncAction::Upsert>(&a.action)) return entity_type_name(u->type);
    if (const auto* d = std::get_if<SyncAction::Delete>(&a.action)) return entity_type_name(d->type);
    if (std::holds_alternative<SyncAction::SetSettings>(a.action)) return "settings";
    if (std::holds_alternative<SyncAction::UpsertNote>(a.action) ||
        std::holds_alternative<SyncAction::DeleteNote>(a.action))
        return "command_note";
    return {};
}

// An empty string counts as no credential, the same as an absent one.
bool present(const std::optional<std::string>& v) { return v && !v->empty(); }

// The result refers into the entity, so it must not outlive it. Each record type the variant holds
// needs a std::string id for this to compile.
const std::string& wire_entity_id(const WireEntity& entity) {
    return std::visit([](const auto& record) -> const std::string& { return record.id; }, entity.record);
}

// A host or identity upsert carrying any credential, sealed or not.
bool credentialed(const SyncAction& a) {
    // Deletes, settings and notes carry no credential here, so they are still pushed when
    // credentials may not leave.
    const auto* u = std::get_if<SyncAction::Upsert>(&a.action);
    if (!u) return false;
    if (const auto* h = std::get_if<WireHost>(&u->data.record))
        return present(h->ssh_config.password) || present(h->ssh_config.private_key) ||
               present(h->ssh_config.passphrase);
    if (const auto* i = std::get_if<WireIdentity>(&u->data.record))
        return present(i->password) || present(i->private_key) || present(i->passphrase);
    return false;
}

// Returns a reference so that the caller can replace the value in place.
std::optional<std::string>& credential(WireSshConfig& c, std::string_view name) {
    return name == "password" ? c.password : name == "private_key" ? c.private_key : c.passphrase;
}
std::optional<std::string>& credential(WireIdentity& c, std::string_view name) {
    return name == "password" ? c.password : name == "private_key" ? c.private_key : c.passphrase;
}

// Seals the command bodies of a host or snippet under a policy that covers them.
SyncStatus seal_commands(WireEntity& entity, const vault::VaultKey* key) {
    // Goes through the record's value form: serialized, sealed, read back. The record is replaced
    // only after both steps succeed, so a failure leaves it as it was. The key may be null and is
    // passed on as such.
    auto reseal = [key](auto& record, std::string_view store) -> SyncStatus {
        auto sealed = command_coverage::seal_host_commands(store, record.to_value(), key, true);
        if (!sealed) return sync_fail(K::InvalidRequest, sealed.error());
        auto back = std::remove_reference_t<decltype(record)>::deserialize_value(*sealed);
        if (!back) return sync_fail(K::Serialization, back.error());
        record = std::move(*back);
        return {};
    };
    if (auto* s = std::get_if<WireSnippet>(&entity.record)) return reseal(*s, "snippets");
    if (auto* h = std::get_if<WireHost>(&entity.record)) return reseal(*h, "hosts");
    // Identities and groups have no command bodies here and pass unchanged.
    return {};
}

// Seals every plaintext credential of a host or identity upsert in the outgoing copy.
rt::Task<SyncStatus> seal_credentials(const VaultService& vault, WireEntity& entity) {
    if (auto* h = std::get_if<WireHost>(&entity.record); h && has_plaintext_credential(*h)) {
        // The lock matters only once there is plaintext to seal. A host whose credentials are
        // already sealed or empty goes out even while the vault is locked.
        if (!co_await vault.is_not_locked()) co_return sync_fail(K::VaultLocked);
        for (auto name : kCredentialFields) {
            // The path follows the field's place in the record: a host's password is "ssh_config",
            // then "password", while an identity's below is "password" alone.
            auto ctx = field_context("hosts", h->id, {"ssh_config", std::string(name)});
            // Fields already sealed are passed over, so a record with a sealed password and a
            // plaintext passphrase ends up sealed in both.
            if (auto st = seal_if_plaintext(credential(h->ssh_config, name), vault, ctx); !st) co_return st;
        }
    }
    if (auto* i = std::get_if<WireIdentity>(&entity.record); i && has_plaintext_credential(*i)) {
        if (!co_await vault.is_not_locked()) co_return sync_fail(K::VaultLocked);
        for (auto name : kCredentialFields) {
            auto ctx = field_context("identities", i->id, {std::string(name)});
            if (auto st = seal_if_plaintext(credential(*i, name), vault, ctx); !st) co_return st;
        }
    }
    co_return SyncStatus{};
}

// The first upsert that still holds a plaintext credential refuses the whole push.
SyncStatus refuse_plaintext(const std::vector<SyncAction>& actions) {
    // This loop only finds the first offender to log its id. The refusal itself is decided by
    // ensure_credentials_sealed below, which looks at the whole list.
    for (const auto& a : actions) {
        const auto* u = std::get_if<SyncAction::Upsert>(&a.action);
        if (!u) continue;
        if (const auto* i = std::get_if<WireIdentity>(&u->data.record); i && has_plaintext_credential(*i)) {
            log::at(Level::Error, kLogTarget, "[Sync] push refused — plaintext credentials in identity id:{}", i->id);
            break;
        }
        if (const auto* h = std::get_if<WireHost>(&u->data.record); h && has_plaintext_credential(*h)) {
            log::at(Level::Error, kLogTarget, "[Sync] push refused — plaintext credentials in host id:{}", h->id);
            break;
        }
    }
    if (auto st = ensure_credentials_sealed(actions); !st) return sync_fail(K::InvalidRequest, st.error());
    return {};
}

// An id not seen before starts at zero. The warning compares for equality, so it is logged when
// the count reaches 3 and not again at 4 or 5; after clear_rejections the count starts over and
// can warn anew.
void count_rejections(SyncService& sync, const std::vector<std::string>& ids, const std::string& reason) {
    sync.update_rejected_host_pushes([&](std::map<std::string, std::uint32_t>& counts) {
        for (const auto& id : ids) {
            auto n = ++counts[id];
            if (n == kRejectionWarnAt)
                log::at(Level::Warn, kLogTarget,
                        "[Sync] host push validation-rejected {} time(s) — no longer blocks pulls id:{} error:{}", n,
                        id, reason);
        }
    });
}

// Erasing an id that has no count does nothing, so the whole batch's list can be passed.
void clear_rejections(SyncService& sync, const std::vector<std::string>& ids) {
    sync.update_rejected_host_pushes([&](std::map<std::string, std::uint32_t>& counts) {
        for (const auto& id : ids) counts.erase(id);
    });
}

// The answer to one batch: its results applied, and every action named by a successful result of its own.
SyncStatus read_batch_answer(const std::vector<std::string>& expected, const std::vector<SyncActionResult>& results,
                             PushMtimes& mtimes, PushReceipt* receipt) {
    // The receipt is filled before the results can fail the batch. If the answer has h1 upserted
    // and h2 failed, "upsert host h1" is recorded and the batch still fails with "Failed to upsert
    // h2".
    const auto named = confirmed_results(results);
    if (receipt)
        for (const auto& key : expected)
            if (std::find(named.begin(), named.end(), key) != named.end()) receipt->confirmed.insert(key);
    if (auto st = apply_push_results(results, mtimes); !st) return st;
    // Reached only when no result reported a failure, so this catches actions the answer passed
    // over in silence. A batch of note actions alone expects nothing and passes.
    for (const auto& key : expected) {
        if (std::find(named.begin(), named.end(), key) != named.end()) continue;
        log::at(Level::Warn, kLogTarget, "[Sync] push answer holds no result for {} results:{}", key, results.size());
        return sync_fail(K::ServerError, fmt::format("No result for {}", key));
    }
    return {};
}

// One batch: sent, its answer applied, and the rejection counts of its hosts kept.
rt::Task<SyncStatus> send_batch(std::shared_ptr<SyncService> sync, std::vector<SyncAction> batch,
                                std::optional<std::string> vault_id, std::string token, PushMtimes& mtimes,
                                PushReceipt* receipt) {
    // The ids and keys are taken now because the batch is moved into the request below.
    const auto host_ids = batch_host_ids(batch);
    std::vector<std::string> expected;
    for (const auto& a : batch)
        if (auto key = action_key(a)) expected.push_back(std::move(*key));
    SyncRequest request{std::move(batch), std::move(vault_id)};
    auto answer = co_await coverage_request(sync, std::move(request), std::move(token));
    // Only the service's validation refusal counts against the batch's hosts; a failed answer does not.
    SyncStatus result =
        answer ? read_batch_answer(expected, answer->response.data, mtimes, receipt) : std::unexpected(answer.error());
    if (!answer && answer.error().kind == K::Validation) count_rejections(*sync, host_ids, answer.error().text);
    // An answer that arrived but failed on its results neither raises nor clears the counts: a
    // host at 2 stays at 2 until a validation refusal or a successful batch.
    if (result && !host_ids.empty()) clear_rejections(*sync, host_ids);
    co_return result;
}

// Drops, seals and checks the actions; what is left may leave the device.
rt::Task<SyncResult<std::vector<SyncAction>>> prepare_actions(std::shared_ptr<SyncService> sync,
                                                              std::vector<SyncAction> actions, bool allow_credentials) {
    const bool credentials_allowed = allow_credentials || encrypt_secrets_before_sync(*sync);
    auto policy = vault_coverage::read_vault_coverage_file(*sync->db());
    if (!policy) co_return sync_fail(K::InvalidRequest, policy.error());
    if (!credentials_allowed) {
        const auto before = actions.size();
        // Sealed credentials are dropped too, as credentialed() does not ask about sealing. A
        // dropped action is not expected in any answer, so the push can succeed without it; the
        // receipt shows what was really confirmed. If nothing is left, no request is sent.
        std::erase_if(actions, credentialed);
        if (actions.size() != before)
            log::at(Level::Warn, kLogTarget, "[Sync] push skipped credentialed entities — toggle off dropped:{}",
                    before - actions.size());
    }
    const bool covered = vault_coverage::commands_covered(*policy);
    for (auto& a : actions) {
        auto* u = std::get_if<SyncAction::Upsert>(&a.action);
        if (!u) continue;
        if (covered) {
            // The snapshot is taken anew for each action, because sealing the credentials below
            // may suspend and the vault can change meanwhile. An error means locked; a snapshot
            // without a key is passed on as null.
            auto key = sync->vault()->key_snapshot();
            if (!key) co_return sync_fail(K::VaultLocked);
            if (auto st = seal_commands(u->data, *key ? &**key : nullptr); !st)
                co_return std::unexpected(std::move(st.error()));
        }
        auto sealed = co_await seal_credentials(*sync->vault(), u->data);
        if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    }
    // Runs after the sealing and over the full list before it is split, so one plaintext
    // credential in what would be the second batch also keeps the first from being sent.
    if (auto st = refuse_plaintext(actions); !st) co_return std::unexpected(std::move(st.error()));
    co_return actions;
}

}  // namespace

bool encrypt_secrets_before_sync(SyncService& sync) {
    constexpr std::string_view key = "encrypt_secrets_before_sync";
    auto value = sync.db()->get_setting(key);
    if (!value) {
        log::at(Level::Warn, kLogTarget, "[Sync] read setting key:{} failed error:{} — defaulting to true", key,
                value.error());
        // A failed read gives the same answer as an absent setting.
        return true;
    }
    // The comparison is exact: "False" or "0" leaves credential sync on.
    return !(*value && **value == "false");
}

// The names run from the outermost to the innermost, each becoming one key segment of the path.
vault::FieldContext field_context(std::string store, std::string entity_id, const std::vector<std::string>& names) {
    vault::FieldContext ctx{std::move(store), std::move(entity_id), {}};
    for (const auto& n : names) ctx.path.push_back(vault::PathSegment::key(n));
    return ctx;
}

SyncStatus seal_if_plaintext(std::optional<std::string>& field, const VaultService& vault,
                             const vault::FieldContext& ctx) {
    if (!is_plaintext_credential(field)) return {};
    auto sealed = vault.seal_field(*field, ctx);
    // The field still holds its plaintext here, so callers must stop on this error and not send
    // the record.
    if (!sealed) return sync_fail(K::ServerError, sealed.error());
    field = std::move(*sealed);
    return {};
}

std::vector<std::string> push_categories(const std::vector<SyncAction>& actions) {
    std::vector<std::string> out;
    for (const auto& a : actions) {
        auto name = category_of(a);
        if (name.empty() || std::find(out.begin(), out.end(), name) != out.end()) continue;
        out.emplace_back(name);
    }
    return out;
}

// The names are put between quotes without escaping, which suits the fixed category names. An
// empty list gives "[]".
std::string categories_text(const std::vector<std::string>& categories) {
    std::string out = "[";
    for (std::size_t i = 0; i < categories.size(); ++i)
        out += fmt::format("{}\"{}\"", i == 0 ? "" : ", ", categories[i]);
    return out + "]";
}

std::vector<std::string> batch_host_ids(const std::vector<SyncAction>& batch) {
    std::vector<std::string> ids;
    for (const auto& a : batch) {
        if (const auto* u = std::get_if<SyncAction::Upsert>(&a.action))
            if (const auto* h = std::get_if<WireHost>(&u->data.record)) ids.push_back(h->id);
        if (const auto* d = std::get_if<SyncAction::Delete>(&a.action); d && d->type == WireEntityType::Host)
            ids.push_back(d->id);
    }
    return ids;
}

std::vector<std::vector<SyncAction>> split_batches(std::vector<SyncAction> actions) {
    std::vector<std::vector<SyncAction>> batches;
    // With 250 actions the batches cover 0 to 99, 100 to 199 and 200 to 249, the last cut short by
    // std::min. An empty list gives no batch at all.
    for (std::size_t i = 0; i < actions.size(); i += kPushBatchSize) {
        auto end = std::min(actions.size(), i + kPushBatchSize);
        batches.emplace_back(std::make_move_iterator(actions.begin() + static_cast<std::ptrdiff_t>(i)),
                             std::make_move_iterator(actions.begin() + static_cast<std::ptrdiff_t>(end)));
    }
    return batches;
}

SyncStatus apply_push_results(const std::vector<SyncActionResult>& results, PushMtimes& mtimes) {
    // Maps an entity type to the time it updates. Snippet leaves the switch and takes the return
    // after it, so every path returns a slot.
    auto slot = [&mtimes](WireEntityType t) -> std::uint64_t& {
        switch (t) {
            case WireEntityType::Host:
                return mtimes.host;
            case WireEntityType::Identity:
                return mtimes.identity;
            case WireEntityType::Group:
                return mtimes.group;
            case WireEntityType::Snippet:
                break;
        }
        return mtimes.snippet;
    };
    // Later results overwrite earlier ones without comparing: two host upserts with times 12 and
    // then 9 leave 9. Times stored before a failed result stay in place, and a successful result
    // without data changes nothing.
    for (const auto& r : results) {
        if (const auto* u = std::get_if<SyncActionResult::Upsert>(&r.result)) {
            if (!u->ok) return sync_fail(K::ServerError, fmt::format("Failed to upsert {}", u->id));
            if (u->data) slot(u->type) = u->data->mtime;
        } else if (const auto* d = std::get_if<SyncActionResult::Delete>(&r.result)) {
            if (!d->ok) return sync_fail(K::ServerError, fmt::format("Failed to delete {}", d->id));
            if (d->data) slot(d->type) = d->data->mtime;
        } else if (const auto* s = std::get_if<SyncActionResult::SetSettings>(&r.result)) {
            if (!s->ok) return sync_fail(K::ServerError, "Failed to set settings");
            if (s->data) mtimes.settings = s->data->mtime;
        }
    }
    return {};
}

// Changing this format on one side only would make every upsert and delete look unanswered, so
// both action_key and confirmed_results build their names here.
std::string confirmation_key(std::string_view kind, WireEntityType type, std::string_view id) {
    return fmt::format("{} {} {}", kind, entity_type_name(type), id);
}

std::optional<std::string> action_key(const SyncAction& action) {
    if (const auto* u = std::get_if<SyncAction::Upsert>(&action.action))
        return confirmation_key("upsert", u->type, wire_entity_id(u->data));
    if (const auto* d = std::get_if<SyncAction::Delete>(&action.action))
        return confirmation_key("delete", d->type, d->id);
    if (std::holds_alternative<SyncAction::SetSettings>(action.action)) return std::string("set_settings");
    return std::nullopt;
}

std::vector<std::string> confirmed_results(const std::vector<SyncActionResult>& results) {
    std::vector<std::string> out;
    for (const auto& r : results) {
        if (const auto* u = std::get_if<SyncActionResult::Upsert>(&r.result); u && u->ok)
            out.push_back(confirmation_key("upsert", u->type, u->id));
        else if (const auto* d = std::get_if<SyncActionResult::Delete>(&r.result); d && d->ok)
            out.push_back(confirmation_key("delete", d->type, d->id));
        else if (const auto* s = std::get_if<SyncActionResult::SetSettings>(&r.result); s && s->ok)
            out.emplace_back("set_settings");
    }
    return out;
}

std::optional<std::string> validation_rejected_warning(const SyncService& sync) {
    std::size_t n = 0;
    // Counts hosts, not rejections: counts of 3, 5 and 2 give 2. Nothing is reset, so the warning
    // returns until a successful batch clears those hosts.
    for (const auto& [id, count] : sync.rejected_host_pushes())
        if (count >= kRejectionWarnAt) ++n;
    if (n == 0) return std::nullopt;
    return fmt::format("{} local host change(s) rejected by server validation — kept locally, not synced", n);
}

rt::Task<SyncResult<PushMtimes>> push_payload_builder(std::shared_ptr<SyncService> sync,
                                                      std::vector<SyncAction> actions,
                                                      std::optional<std::string> vault_id, std::string auth_token,
                                                      bool allow_credentials, std::shared_ptr<PushReceipt> receipt) {
    // Read before anything is sent, so that an edit made while the push is under way moves the
    // epoch past the value kept here.
    auto epoch = sync->db()->get_setting("coverage_edit_epoch");
    if (!epoch) co_return sync_fail(K::Database, epoch.error());
    // Must be worked out before the actions are moved into prepare_actions.
    const bool has_settings = std::any_of(actions.begin(), actions.end(), [](const SyncAction& a) {
        return std::holds_alternative<SyncAction::SetSettings>(a.action);
    });
    auto prepared = co_await prepare_actions(sync, std::move(actions), allow_credentials);
    if (!prepared) co_return std::unexpected(std::move(prepared.error()));
    auto batches = split_batches(std::move(*prepared));
    if (batches.size() >= 2) log::at(Level::Info, kLogTarget, "[Sync] push chunked batches:{}", batches.size());
    PushMtimes mtimes;
    for (std::size_t i = 0; i < batches.size(); ++i) {
        // Taken before the batch is moved away, for the log line below.
        const auto count = batches[i].size();
        // Batches go strictly one after another, and the first failure ends the push with the
        // later ones unsent. What the service accepted earlier is not undone; the error carries no
        // times, so only the receipt tells the caller about it. mtimes is passed by reference and
        // lives in this coroutine's frame, which outlasts the awaited call.
        auto sent = co_await send_batch(sync, std::move(batches[i]), vault_id, auth_token, mtimes, receipt.get());
        if (!sent) co_return std::unexpected(std::move(sent.error()));
        if (batches.size() >= 2)
            log::at(Level::Info, kLogTarget, "[Sync] push batch {}/{} ok actions:{}", i + 1, batches.size(), count);
    }
    // Reached only when every batch succeeded. If the settings were confirmed but a later batch
    // failed, they stay pending. An epoch never stored counts as "0", and a database error here
    // fails the push although the service has accepted it.
    if (has_settings) {
        if (auto st = sync->db()->clear_settings_pending(epoch->value_or("0")); !st)
            co_return sync_fail(K::Database, st.error());
    }
    co_return mtimes;
}

}  // namespace orv::sync_service
