#include "commands/command.hpp"

#include <algorithm>

namespace orv::commands {

const std::vector<std::string_view>& all_command_names() {
    static const std::vector<std::string_view> names = {
        // Host registry records (subsystem 3)
        "hosts_get_all", "hosts_create", "hosts_update", "hosts_delete", "hosts_purge_invalid_mesh_rows",
        "groups_get_all", "groups_create", "groups_delete", "identities_get_all", "identities_create",
        "identities_delete", "snippets_get_all", "snippets_create", "snippets_delete",
        // Credential vault (subsystem 4)
        "vault_status", "vault_create", "vault_unlock", "vault_unlock_with_keychain",
        "vault_unlock_with_cloud_meta", "vault_unlock_with_sample", "vault_lock", "vault_crypto_status",
        "vault_get_cloud_state", "keychain_set_password", "keychain_delete_password",
        // Vault rotation and reset (subsystem 12; the commands belong to the vault command family of subsystem 4)
        "vault_rotation_create", "vault_rotation_stage", "vault_rotation_commit", "vault_rotation_abort",
        "vault_rotation_state", "vault_rotation_quarantine", "vault_rotation_resolve_quarantine",
        "vault_unlock_rotated", "vault_unlock_rotated_remembered", "vault_forget_remembered_if_dead",
        "vault_publish_meta", "vault_reset_begin", "vault_reset_poll", "vault_reset_cancel",
        // Vault coverage (subsystem 13)
        "vault_coverage_status", "vault_coverage_migrate", "vault_coverage_resolve", "vault_coverage_flush",
        "vault_coverage_restore",
        // Local terminals and the terminal stream (subsystem 5)
        "pty_spawn", "pty_write", "pty_resize", "pty_kill", "pty_get_cwd", "terminal_stream_register",
        "terminal_flow_set_paused",
        // SSH sessions (subsystem 6)
        "ssh_connect", "ssh_disconnect", "ssh_write", "ssh_resize", "ssh_set_initial_size",
        "tmux_kill_remote_session",
        // SSH session orchestration, known hosts and port forwarding (subsystem 7)
        "ssh_session_start", "ssh_session_stop", "ssh_trust_host_key", "port_forward_start_local",
        "port_forward_start_remote", "port_forward_stop", "port_forward_remove", "port_forward_list",
        "port_forward_get",
        // SFTP and local files (subsystem 8)
        "sftp_connect", "sftp_connect_if_needed", "sftp_connect_with_host", "sftp_list", "sftp_mkdir",
        "sftp_delete", "sftp_rename", "sftp_home", "sftp_drives", "sftp_upload", "sftp_download",
        "sftp_cancel_transfer", "sftp_disconnect", "read_text_file", "fs_write_text_file", "fs_read_dir",
        "fs_delete", "fs_rename", "fs_stage_to_tmp", "fs_open_in_file_manager", "fs_home", "fs_drives",
        "log_frontend", "clipboard_write_text", "clipboard_read_text", "clipboard_read_uploadable",
        // Account and web-service access (subsystem 9)
        "auth_login_start", "auth_await_callback", "auth_login_cancel", "auth_get_session", "auth_set_session",
        "auth_validate_session", "auth_get_user_info", "auth_get_credits", "auth_logout_expired",
        "auth_get_api_origin", "auth_is_authenticated", "auth_clear_session",
        // Sync engine and command notes (subsystem 11)
        "sync_get_state", "sync_set_enabled", "sync_set_settings_push_pending", "sync_pull", "sync_force_pull",
        "sync_push", "sync_force_push", "sync_force_push_all_local", "sync_upgrade_plaintext_credentials",
        "command_notes_supported", "command_notes_list", "command_note_save", "command_note_delete",
        "command_note_resolve_conflict",
        // Mesh broker, local API and sharing (subsystem 14)
        "mesh_enable", "mesh_disable", "mesh_status", "mesh_peers", "mesh_platform_opt_out",
        "mesh_set_platform_opt_out", "mesh_set_accepting_incoming", "mesh_self_pubkey", "mesh_self_private_key",
        "mesh_reset_identity", "mesh_get_ssh_access_policy", "mesh_install_git", "mesh_security_account",
        "mesh_broker_status", "mesh_list_devices", "mesh_revoke_device", "mesh_security_events",
        "mesh_security_events_ack", "share_create", "share_list", "share_revoke",
        // Mesh service (subsystem 16)
        "mesh_list_ssh_access_devices", "mesh_ping_peer", "mesh_debug_info", "mesh_set_ssh_access_policy",
        // VPN mode (subsystem 18)
        "vpn_start", "vpn_stop", "vpn_status",
        // Coding-agent integration (subsystem 20)
        "opencode_prepare_tui", "opencode_cleanup_session", "opencode_workspaces_list", "opencode_workspace_create",
        "opencode_workspace_rename", "opencode_workspace_delete", "opencode_workspace_touch",
        "opencode_workspace_ensure_default", "opencode_workspace_backup", "opencode_workspace_restore",
        "opencode_workspace_default_path",
        // MCP server and bridge (subsystem 21)
        "mcp_tool_reply", "mcp_bridge_heartbeat",
        // VS Code remote and cloud machines (subsystem 22)
        "vscode_detect_local", "vscode_prepare_remote", "vscode_probe_tunnel", "vscode_launch_remote",
        "vscode_stop_remote", "cloud_vm_list", "cloud_vm_set_display_name", "cloud_vm_ssh_access",
        // Updater (subsystem 23)
        "update_check", "update_get_info", "update_restart_and_install", "update_reinstall_current",
        // Telemetry and feedback (subsystem 24)
        "track_event", "feedback_submit",
        // Desktop integration (subsystem 25)
        "settings_get_all", "settings_get", "settings_set", "recents_load", "recents_add", "recents_remove",
        "recents_clear", "set_native_theme", "set_always_on_top", "update_global_shortcut", "notify_switch_tmux",
        "fonts_list_monospace", "renderer_heartbeat",
    };
    return names;
}

bool is_synchronous_command(std::string_view name) {
    static constexpr std::string_view kSync[] = {"terminal_flow_set_paused", "terminal_stream_register",
                                                 "renderer_heartbeat",       "fonts_list_monospace",
                                                 "opencode_workspaces_list", "opencode_workspace_default_path",
                                                 "mesh_security_account"};
    return std::find(std::begin(kSync), std::end(kSync), name) != std::end(kSync);
}

}  // namespace orv::commands
