// Every command family registers its handlers here; one line per family in families.cpp.
#pragma once

#include "commands/command.hpp"

namespace orv::commands {

// Answers every name whose family is not built yet (after decoding the arguments it is known to take).
void register_unbuilt(CommandTable& t);
void register_auth_commands(CommandTable& t);
void register_fs_commands(CommandTable& t);
void register_files_commands(CommandTable& t);
void register_all_families(CommandTable& t);

void register_pty_commands(CommandTable& t);

void register_hosts_commands(CommandTable& t);
void register_groups_commands(CommandTable& t);
void register_identities_commands(CommandTable& t);
void register_snippets_commands(CommandTable& t);
void register_settings_commands(CommandTable& t);
void register_recents_commands(CommandTable& t);
void register_vault_commands(CommandTable& t);
void register_vault_rotation_commands(CommandTable& t);
void register_vault_reset_commands(CommandTable& t);
void register_mesh_commands(CommandTable& t);
void register_mesh_broker_commands(CommandTable& t);
void register_share_commands(CommandTable& t);
void register_sessions_commands(CommandTable& t);
void register_port_forward_commands(CommandTable& t);
void register_vpn_commands(CommandTable& t);
void register_ssh_commands(CommandTable& t);
void register_sync_commands(CommandTable& t);
void register_command_notes_commands(CommandTable& t);
void register_coverage_commands(CommandTable& t);
void register_tracking_commands(CommandTable& t);
void register_feedback_commands(CommandTable& t);
void register_update_commands(CommandTable& t);
void register_fonts_commands(CommandTable& t);
void register_window_commands(CommandTable& t);
void register_notify_commands(CommandTable& t);
void register_renderer_commands(CommandTable& t);
void register_mcp_bridge_commands(CommandTable& t);
void register_vscode_commands(CommandTable& t);

}  // namespace orv::commands
