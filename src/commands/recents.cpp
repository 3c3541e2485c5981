// Recently closed tabs: recents_load, recents_add, recents_remove, recents_clear. The list keeps the 20
// newest entries; it is not synchronised and adding to it is no local edit.
#include "commands/families.hpp"
#include "filelog/log.hpp"
#include "services/store/database.hpp"
#include "services/registry/record_decoding.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
using log::Level;

constexpr std::string_view kTarget = "orvantix_terminal::commands::settings";

Reply recents_load(App& app, const Args&) {
    log::at(Level::Info, kTarget, "[Recents] recents_load");
    auto tabs = app.state->db->list_closed_tabs();
    if (!tabs) co_return fail(std::move(tabs.error()));
    json::Value out = json::Value::array();
    for (const auto& t : *tabs) out.push_back(json::Value::parse(closed_tab_json(t).dump()));
    co_return out;
}

Reply recents_add(App& app, const Args& a) {
    ORV_CO_TRY(tab, a.get<ClosedTab>("tab"));
    auto state = app.state;
    auto signed_in = co_await auth_service::require_authenticated(state->auth);
    if (!signed_in) co_return fail(std::move(signed_in.error()));
    log::at(Level::Info, kTarget, "[Recents] recents_add id:{}", tab.id);
    if (auto st = state->db->add_closed_tab(tab); !st) co_return fail(std::move(st.error()));
    co_return json::Value(nullptr);
}

Reply recents_remove(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("id"));
    log::at(Level::Info, kTarget, "[Recents] recents_remove id:{}", id);
    if (auto st = app.state->db->delete_closed_tab(id); !st) co_return fail(std::move(st.error()));
    co_return json::Value(nullptr);
}

Reply recents_clear(App& app, const Args&) {
    log::at(Level::Info, kTarget, "[Recents] recents_clear");
    if (auto st = app.state->db->clear_closed_tabs(); !st) co_return fail(std::move(st.error()));
    co_return json::Value(nullptr);
}

}  // namespace

void register_recents_commands(CommandTable& t) {
    t.add_async("recents_load", {}, recents_load);
    t.add_async("recents_add", {"tab"}, recents_add);
    t.add_async("recents_remove", {"id"}, recents_remove);
    t.add_async("recents_clear", {}, recents_clear);
}

}  // namespace orv::commands
