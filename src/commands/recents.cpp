// Recently closed tabs: recents_load, recents_add, recents_remove, recents_clear. The list keeps the 20
// newest named entries; it is not synchronised and adding to it is no local edit.
#include "commands/families.hpp"
#include "commands/record_commands.hpp"
#include "core/text.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
constexpr std::string_view kTarget = "orvantix_terminal::commands::settings";

Reply recents_load(App& app, const Args&) {
    const CallLines lines{"[Recents] recents_load", "", ""};
    auto tabs = logged_call(kTarget, lines, [&] { return app.state->db->list_closed_tabs(); });
    if (!tabs) co_return fail(std::move(tabs.error()));
    co_return json_array(*tabs, closed_tab_json);
}

Reply recents_add(App& app, const Args& a) {
    ORV_CO_TRY(tab, a.get<ClosedTab>("tab"));
    auto state = app.state;
    auto signed_in = co_await auth_service::require_authenticated(state->auth);
    if (!signed_in) co_return fail(std::move(signed_in.error()));
    // A tab that never got a name (an attempt that failed before it opened) is nothing to reopen, and would
    // push a real entry out of the kept ones.
    if (text::trim(tab.label).empty()) co_return json::Value(nullptr);
    const CallLines lines{fmt::format("[Recents] recents_add id:{}", tab.id), "", ""};
    auto st = logged_call(kTarget, lines, [&] { return state->db->add_closed_tab(tab); });
    if (!st) co_return fail(std::move(st.error()));
    co_return json::Value(nullptr);
}

Reply recents_remove(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("id"));
    const CallLines lines{fmt::format("[Recents] recents_remove id:{}", id), "", ""};
    auto st = logged_call(kTarget, lines, [&] { return app.state->db->delete_closed_tab(id); });
    if (!st) co_return fail(std::move(st.error()));
    co_return json::Value(nullptr);
}

Reply recents_clear(App& app, const Args&) {
    const CallLines lines{"[Recents] recents_clear", "", ""};
    auto st = logged_call(kTarget, lines, [&] { return app.state->db->clear_closed_tabs(); });
    if (!st) co_return fail(std::move(st.error()));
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
