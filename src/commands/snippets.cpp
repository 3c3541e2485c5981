// Saved commands: snippets_get_all, snippets_create (new or edited), snippets_delete.
#include "commands/families.hpp"
#include "commands/record_commands.hpp"
#include "services/coverage/command_bodies.hpp"
#include "services/coverage/coverage_policy.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
using log::Level;
using registry::kLogTarget;

Reply snippets_create(App& app, const Args& a) {
    ORV_CO_TRY(snippet, a.get<Snippet>("snippet"));
    auto state = app.state;
    auto gate = co_await state->sync->rotation_gate().lock();
    auto key = key_or_none(*state->vault);
    auto policy = vault_coverage::read_vault_coverage_file(*state->db);
    if (!policy) co_return fail(std::move(policy.error()));
    const bool covered = vault_coverage::commands_covered(*policy);
    // Recorded before the row exists, so that a pull under way does not take the new snippet for a stale one.
    if (auto st = state->db->note_local_edit(); !st) co_return fail(std::move(st.error()));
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
    co_await push_edit(state, std::move(action), std::move(label));
    co_return json::Value(nullptr);
}

}  // namespace

template <>
struct RecordTraits<Snippet> {
    static constexpr std::string_view plural = "snippets";
    static constexpr std::string_view singular = "snippet";
    static constexpr WireEntityType entity = WireEntityType::Snippet;
    static constexpr bool gated = true;
    static Result<std::vector<Snippet>> list(Database& db) { return db.list_snippets(); }
    static Status remove(Database& db, std::string_view id) { return db.delete_snippet_queued(id); }
    // Command bodies opened with the vault key when there is one.
    static Result<json::Value> present(AppState& state, std::vector<Snippet> snippets) {
        auto key = key_or_none(*state.vault);
        auto objects = open_snippet_commands(std::move(snippets), key ? &*key : nullptr);
        key.reset();
        if (!objects) return fail(std::move(objects.error()));
        json::Value out = json::Value::array();
        for (auto& o : *objects) out.push_back(std::move(o));
        return out;
    }
};

void register_snippets_commands(CommandTable& t) {
    t.add_async("snippets_get_all", {}, list_records<Snippet>);
    t.add_async("snippets_create", {"snippet"}, snippets_create);
    t.add_async("snippets_delete", {"id"}, delete_record<Snippet>);
}

}  // namespace orv::commands
