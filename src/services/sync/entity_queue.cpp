/*
 * Pushes the queued entity actions and then the queued snippet changes, one push per entry,
 * clearing an entry only after its own push succeeded. The first failure ends the drain, so that
 * entry and those behind it stay queued, and snippets wait until all entities have gone.
 */
#include "services/sync/entity_queue.hpp"

#include "services/store/database.hpp"
#include "services/sync/push_builder.hpp"
#include "services/sync/sync_push.hpp"
#include "services/sync/sync_service.hpp"

namespace orv::vault_coverage {
namespace {

constexpr std::string_view kQueueInvalid = "COVERAGE_QUEUE_INVALID";

// Only an identity upsert can count here. Presence alone is tested, so a value that is already
// sealed counts too.
bool carries_credentials(const SyncAction& action) {
    const auto* upsert = std::get_if<SyncAction::Upsert>(&action.action);
    const auto* identity = upsert ? std::get_if<WireIdentity>(&upsert->data.record) : nullptr;
    if (identity == nullptr) return false;
    auto present = [](const std::optional<std::string>& f) { return f && !f->empty(); };
    return present(identity->password) || present(identity->private_key) || present(identity->passphrase);
}

rt::Task<Status> push_one(std::shared_ptr<SyncService> sync, SyncAction action) {
    std::vector<SyncAction> batch{std::move(action)};
    co_return co_await sync_service::push_status(std::move(sync), std::move(batch), std::string());
}

rt::Task<Status> drain_entities(std::shared_ptr<SyncService> sync) {
    auto& db = *sync->db();
    auto queued = db.list_entity_pending();
    if (!queued) co_return fail(std::move(queued.error()));
    // The list is read once, so an entry added during the drain waits for the next one.
    for (const auto& [key, text] : *queued) {
        auto action = SyncAction::deserialize(text);
        if (!action) co_return fail(std::string(kQueueInvalid));
        // Asked for each entry, since the setting may change while a push is awaited.
        if (carries_credentials(*action) && !sync_service::encrypt_secrets_before_sync(*sync))
            co_return fail("COVERAGE_CREDENTIAL_SYNC_DISABLED");
        if (auto pushed = co_await push_one(sync, std::move(*action)); !pushed) co_return pushed;
        // Removed only if it still holds the pushed text; an edit queued during the push is kept.
        if (auto st = db.delete_setting_if(key, text); !st) co_return st;
    }
    co_return Status{};
}

rt::Task<Status> drain_snippets(std::shared_ptr<SyncService> sync) {
    auto& db = *sync->db();
    auto queued = db.list_snippet_pending();
    if (!queued) co_return fail(std::move(queued.error()));
    for (const auto& [id, value] : *queued) {
        // An entry without a value stands for a deletion; one with a value replaces this with an
        // upsert.
        SyncAction action = SyncAction::remove(WireEntityType::Snippet, id);
        if (value) {
            auto snippet = WireSnippet::deserialize_value(*value);
            if (!snippet) co_return fail(std::string(kQueueInvalid));
            action = SyncAction::upsert(WireEntity{std::move(*snippet)});
        }
        if (auto pushed = co_await push_one(sync, std::move(action)); !pushed) co_return pushed;
        // The pushed value goes along, identifying which change is being settled.
        if (auto st = db.settle_snippet_pending(id, value); !st) co_return st;
    }
    co_return Status{};
}

}  // namespace

rt::Task<Status> drain_entity_queue(std::shared_ptr<SyncService> sync) {
    if (auto st = co_await drain_entities(sync); !st) co_return st;
    co_return co_await drain_snippets(std::move(sync));
}

}  // namespace orv::vault_coverage
