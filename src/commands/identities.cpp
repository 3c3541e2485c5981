// Reusable logins: identities_get_all, identities_create, identities_delete. Credentials are stored and
// listed exactly as given (plain or sealed); nothing here opens or seals them.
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

Reply identities_get_all(App& app, const Args&) {
    auto state = app.state;
    log::at(Level::Info, kLogTarget, "[DB] identities_get_all");
    auto identities = state->db->list_identities();
    if (!identities) {
        log::at(Level::Warn, kLogTarget, "[DB] identities_get_all error:{}", identities.error());
        co_return fail(std::move(identities.error()));
    }
    log::at(Level::Info, kLogTarget, "[DB] identities_get_all ok count:{}", identities->size());
    json::Value out = json::Value::array();
    for (const auto& i : *identities) out.push_back(json::Value::parse(identity_json(i).dump()));
    co_return out;
}

Reply identities_create(App& app, const Args& a) {
    ORV_CO_TRY(identity, a.get<Identity>("identity"));
    auto state = app.state;
    log::at(Level::Info, kLogTarget, "[DB] identities_create id:{} label:{}", identity.id, identity.label);
    if (auto st = state->db->insert_identity(identity); !st) {
        log::at(Level::Warn, kLogTarget, "[DB] identities_create failed id:{} error:{}", identity.id, st.error());
        co_return fail(std::move(st.error()));
    }
    log::at(Level::Info, kLogTarget, "[DB] identities_create ok id:{}", identity.id);
    auto action = SyncAction::upsert(WireEntity{registry::wire_identity_from(identity)});
    auto label = fmt::format("identity_create:{}", identity.id);
    std::optional<std::string> no_host;
    co_await commands::database::push_after_edit(state, std::move(action), std::move(label), std::move(no_host), false);
    co_return json::Value(nullptr);
}

Reply identities_delete(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("id"));
    auto state = app.state;
    log::at(Level::Info, kLogTarget, "[DB] identities_delete id:{}", id);
    if (auto st = state->db->delete_identity(id); !st) {
        log::at(Level::Warn, kLogTarget, "[DB] identities_delete failed id:{} error:{}", id, st.error());
        co_return fail(std::move(st.error()));
    }
    log::at(Level::Info, kLogTarget, "[DB] identities_delete ok id:{}", id);
    auto action = SyncAction::remove(WireEntityType::Identity, id);
    auto label = fmt::format("identity_delete:{}", id);
    std::optional<std::string> no_host;
    co_await commands::database::push_after_edit(state, std::move(action), std::move(label), std::move(no_host), false);
    co_return json::Value(nullptr);
}

}  // namespace

void register_identities_commands(CommandTable& t) {
    t.add_async("identities_get_all", {}, identities_get_all);
    t.add_async("identities_create", {"identity"}, identities_create);
    t.add_async("identities_delete", {"id"}, identities_delete);
}

}  // namespace orv::commands
