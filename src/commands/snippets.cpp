// Saved commands: snippets_get_all, snippets_create (new or edited), snippets_delete.
#include <fmt/format.h>

#include "commands/families.hpp"
#include "filelog/log.hpp"
#include "services/coverage/command_bodies.hpp"
#include "services/store/database.hpp"
#include "services/registry/record_decoding.hpp"
#include "services/coverage/coverage_policy.hpp"
#include "flows/registry_follow_up.hpp"
#include "services/vault/vault_service.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
using log::Level;
using registry::kLogTarget;

// No vault, a locked vault and a poisoned lock all count as no key here.
std::optional<vault::VaultKey> key_or_none(const VaultService& vault) {
    auto key = vault.key_snapshot();
    if (!key || !*key) return std::nullopt;
    return std::move(**key);
}

Reply snippets_get_all(App& app, const Args&) {
    auto state = app.state;
    log::at(Level::Info, kLogTarget, "[DB] snippets_get_all");
    auto snippets = state->db->list_snippets();
    if (!snippets) {
        log::at(Level::Warn, kLogTarget, "[DB] snippets_get_all error:{}", snippets.error());
        co_return fail(std::move(snippets.error()));
    }
    auto key = key_or_none(*state->vault);
    auto objects = open_snippet_commands(std::move(*snippets), key ? &*key : nullptr);
    key.reset();
    if (!objects) co_return fail(std::move(objects.error()));
    log::at(Level::Info, kLogTarget, "[DB] snippets_get_all ok count:{}", objects->size());
    json::Value out = json::Value::array();
    for (auto& o : *objects) out.push_back(std::move(o));
    co_return out;
}

Reply snippets_create(App& app, const Args& a) {
    ORV_CO_TRY(snippet, a.get<Snippet>("snippet"));
    auto state = app.state;
    auto gate = co_await state->sync->rotation_gate().lock();
    auto key = key_or_none(*state->vault);
    auto policy = vault_coverage::read_vault_coverage_file(*state->db);
    if (!policy) co_return fail(std::move(policy.error()));
    const bool covered = vault_coverage::commands_covered(*policy);
    auto save = [db = state->db, snippet = std::move(snippet), key = std::move(key), covered]() mutable {
        return command_coverage::save_snippet(*db, std::move(snippet), std::move(key), covered);
    };
    auto saved = co_await rt::spawn_blocking(std::move(save));
    gate.release();
    if (!saved) co_return fail(std::move(saved.error()));
    const Snippet& stored = saved->first;
    log::at(Level::Info, kLogTarget, "[DB] snippets_create id:{} label:{}", stored.id, stored.label);
    log::at(Level::Info, kLogTarget, "[DB] snippets_create ok id:{}", stored.id);
    auto wire = WireSnippet::deserialize_value(saved->second);
    if (!wire) co_return fail(std::move(wire.error()));
    auto action = SyncAction::upsert(WireEntity{std::move(*wire)});
    auto label = fmt::format("snippet_create:{}", stored.id);
    std::optional<std::string> no_host;
    co_await commands::database::push_after_edit(state, std::move(action), std::move(label), std::move(no_host), false);
    co_return json::Value(nullptr);
}

Reply snippets_delete(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("id"));
    auto state = app.state;
    auto gate = co_await state->sync->rotation_gate().lock();
    log::at(Level::Info, kLogTarget, "[DB] snippets_delete id:{}", id);
    if (auto st = state->db->delete_snippet_queued(id); !st) {
        log::at(Level::Warn, kLogTarget, "[DB] snippets_delete failed id:{} error:{}", id, st.error());
        co_return fail(std::move(st.error()));
    }
    gate.release();
    log::at(Level::Info, kLogTarget, "[DB] snippets_delete ok id:{}", id);
    auto action = SyncAction::remove(WireEntityType::Snippet, id);
    auto label = fmt::format("snippet_delete:{}", id);
    std::optional<std::string> no_host;
    co_await commands::database::push_after_edit(state, std::move(action), std::move(label), std::move(no_host), false);
    co_return json::Value(nullptr);
}

}  // namespace

void register_snippets_commands(CommandTable& t) {
    t.add_async("snippets_get_all", {}, snippets_get_all);
    t.add_async("snippets_create", {"snippet"}, snippets_create);
    t.add_async("snippets_delete", {"id"}, snippets_delete);
}

}  // namespace orv::commands
