#include <fmt/format.h>

#include "commands/families.hpp"

namespace orv::commands {
namespace {

// Argument checks of the synchronous commands, so a malformed call is refused the same way before and after
// their families are built.
Status check_known_args(const Args& a) {
    if (a.command() == "terminal_flow_set_paused") {
        auto id = a.get<std::string>("sessionId");
        if (!id) return fail(id.error());
        auto paused = a.get<bool>("paused");
        if (!paused) return fail(paused.error());
    } else if (a.command() == "terminal_stream_register") {
        auto ch = a.get<json::Value>("channel");
        if (!ch) return fail(ch.error());
    }
    return {};
}

// The keys check_known_args reads; every other unbuilt command reads none.
std::vector<std::string_view> known_keys(std::string_view name) {
    if (name == "terminal_flow_set_paused") return {"sessionId", "paused"};
    if (name == "terminal_stream_register") return {"channel"};
    return {};
}

Result<json::Value> unavailable(const Args& a) {
    auto ok = check_known_args(a);
    if (!ok) return fail(ok.error());
    return fail(fmt::format("Command {} is not available in this build", a.command()));
}

}  // namespace

void register_unbuilt(CommandTable& t) {
    for (auto name : all_command_names()) {
        auto keys = known_keys(name);
        if (is_synchronous_command(name))
            t.add_sync(std::string(name), keys, [](App&, const Args& a) { return unavailable(a); });
        else
            t.add_async(std::string(name), keys,
                        [](App&, const Args& a) -> rt::Task<Result<json::Value>> { co_return unavailable(a); });
    }
}

void register_all_families(CommandTable& t) {
    register_auth_commands(t);
    register_pty_commands(t);
    register_fs_commands(t);
    register_hosts_commands(t);
    register_groups_commands(t);
    register_identities_commands(t);
    register_snippets_commands(t);
    register_settings_commands(t);
    register_recents_commands(t);
    register_files_commands(t);
    register_vault_commands(t);
    register_vault_rotation_commands(t);
    register_vault_reset_commands(t);
    register_sessions_commands(t);
    register_port_forward_commands(t);
    register_vpn_commands(t);
    register_ssh_commands(t);
    register_sync_commands(t);
    register_command_notes_commands(t);
    register_coverage_commands(t);
    register_tracking_commands(t);
    register_feedback_commands(t);
    register_update_commands(t);
    register_fonts_commands(t);
    register_window_commands(t);
    register_notify_commands(t);
    register_renderer_commands(t);
    register_mcp_bridge_commands(t);
    register_mesh_commands(t);
    register_mesh_broker_commands(t);
    register_share_commands(t);
    register_vscode_commands(t);
}

}  // namespace orv::commands
