// Host groups: groups_get_all, groups_create, groups_delete.
#include <fmt/format.h>

#include "commands/families.hpp"
#include "filelog/log.hpp"
#include "services/store/database.hpp"
#include "services/registry/record_decoding.hpp"
#include "flows/registry_follow_up.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
using log::Level;
using registry::kLogTarget;

Reply groups_get_all(App& app, const Args&) {
    auto state = app.state;
    log::at(Level::Info, kLogTarget, "[DB] groups_get_all");
    auto groups = state->db->list_groups();
    if (!groups) {
        log::at(Level::Warn, kLogTarget, "[DB] groups_get_all error:{}", groups.error());
        co_return fail(std::move(groups.error()));
    }
    log::at(Level::Info, kLogTarget, "[DB] groups_get_all ok count:{}", groups->size());
    json::Value out = json::Value::array();
    for (const auto& g : *groups) out.push_back(json::Value::parse(group_json(g).dump()));
    co_return out;
}

Reply groups_create(App& app, const Args& a) {
    ORV_CO_TRY(group, a.get<Group>("group"));
    auto state = app.state;
    log::at(Level::Info, kLogTarget, "[DB] groups_create id:{} label:{}", group.id, group.label);
    if (auto st = state->db->insert_group(group); !st) {
        log::at(Level::Warn, kLogTarget, "[DB] groups_create failed id:{} error:{}", group.id, st.error());
        co_return fail(std::move(st.error()));
    }
    log::at(Level::Info, kLogTarget, "[DB] groups_create ok id:{}", group.id);
    auto action = SyncAction::upsert(WireEntity{WireGroup::from_group(group)});
    auto label = fmt::format("group_create:{}", group.id);
    std::optional<std::string> no_host;
    co_await commands::database::push_after_edit(state, std::move(action), std::move(label), std::move(no_host), false);
    co_return json::Value(nullptr);
}

Reply groups_delete(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("id"));
    auto state = app.state;
    log::at(Level::Info, kLogTarget, "[DB] groups_delete id:{}", id);
    if (auto st = state->db->delete_group(id); !st) {
        log::at(Level::Warn, kLogTarget, "[DB] groups_delete failed id:{} error:{}", id, st.error());
        co_return fail(std::move(st.error()));
    }
    log::at(Level::Info, kLogTarget, "[DB] groups_delete ok id:{}", id);
    auto action = SyncAction::remove(WireEntityType::Group, id);
    auto label = fmt::format("group_delete:{}", id);
    std::optional<std::string> no_host;
    co_await commands::database::push_after_edit(state, std::move(action), std::move(label), std::move(no_host), false);
    co_return json::Value(nullptr);
}

}  // namespace

void register_groups_commands(CommandTable& t) {
    t.add_async("groups_get_all", {}, groups_get_all);
    t.add_async("groups_create", {"group"}, groups_create);
    t.add_async("groups_delete", {"id"}, groups_delete);
}

}  // namespace orv::commands
