// The user's preferences: settings_get_all, settings_get, settings_set. Keys beginning "coverage_" are the
// core's own bookkeeping and never pass through these commands.
#include "commands/families.hpp"
#include "commands/record_commands.hpp"
#include "env/env.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
using log::Level;

constexpr std::string_view kTarget = "orvantix_terminal::commands::settings";

// Byte-wise and case-sensitive: "Coverage_x" and "coverage" are ordinary keys.
bool is_native_only(std::string_view key) { return key.starts_with("coverage_"); }

Reply settings_get_all(App& app, const Args&) {
    const CallLines lines{"[Settings] settings_get_all", "", ""};
    auto rows = logged_call(kTarget, lines, [&] { return app.state->db->list_user_settings(); });
    if (!rows) co_return fail(std::move(rows.error()));
    json::Value out = json::Value::object();
    for (auto& [key, value] : *rows)
        if (!is_native_only(key)) out[key] = std::move(value);
    co_return out;
}

Reply settings_get(App& app, const Args& a) {
    ORV_CO_TRY(key, a.get<std::string>("key"));
    log::at(Level::Info, kTarget, "[Settings] settings_get key:{}", key);
    if (is_native_only(key)) co_return fail("Native-only setting");
    auto value = app.state->db->get_setting(key);
    if (!value) co_return fail(std::move(value.error()));
    if (!*value) co_return json::Value(nullptr);
    co_return json::Value(std::move(**value));
}

Reply settings_set(App& app, const Args& a) {
    ORV_CO_TRY(key, a.get<std::string>("key"));
    ORV_CO_TRY(value, a.get<std::string>("value"));
    auto state = app.state;
    // Held to the end, so the account cannot change under the write.
    auto signed_in = co_await auth_service::require_authenticated(state->auth);
    if (!signed_in) co_return fail(std::move(signed_in.error()));
    if (is_native_only(key)) co_return fail("Native-only setting");
    if (auto st = state->db->note_local_edit(); !st) co_return fail(std::move(st.error()));
    const CallLines lines{fmt::format("[Settings] settings_set key:{} value_len:{}", key, value.size()), "", ""};
    auto st = logged_call(kTarget, lines, [&] { return state->db->set_setting(key, value); });
    if (!st) co_return fail(std::move(st.error()));
    if (key == "update_channel") env::set_update_channel(value);
    co_return json::Value(nullptr);
}

}  // namespace

void register_settings_commands(CommandTable& t) {
    t.add_async("settings_get_all", {}, settings_get_all);
    t.add_async("settings_get", {"key"}, settings_get);
    t.add_async("settings_set", {"key", "value"}, settings_set);
}

}  // namespace orv::commands
