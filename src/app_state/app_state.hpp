// The application-wide states built once at start-up. Copying a state copies handles, never services.
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/once_cell.hpp"
#include "core/sync.hpp"
#include "framework/api/desktop.hpp"
#include "paths/paths.hpp"
#include "services/agents/opencode_service.hpp"
#include "services/auth/auth_service.hpp"
#include "services/diagnostics/renderer_watchdog.hpp"
#include "services/forward/port_forward_service.hpp"
#include "services/known_hosts/known_hosts.hpp"
#include "services/mcp/mcp_server.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_broker/mesh_broker.hpp"
#include "services/sessions/session_manager.hpp"
#include "services/sftp/sftp_service.hpp"
#include "services/share_broker/share_broker.hpp"
#include "services/ssh/ssh_service.hpp"
#include "services/sync/sync_service.hpp"
#include "services/telemetry/tracking.hpp"
#include "services/terminal/pty_service.hpp"
#include "services/terminal/terminal_flow.hpp"
#include "services/terminal/terminal_stream.hpp"
#include "services/updater/updater.hpp"
#include "services/vault/keychain_service.hpp"
#include "services/vault/vault_service.hpp"
#include "services/vault_reset/reset_state.hpp"
#include "services/vpn/vpn_service.hpp"

namespace orv {

class Database;
// The shell's tray notices; the state only carries them.
class TrayNotificationManager;

// The shares this instance has published; revoked when the user quits.
struct ActiveShares {
    std::mutex m;
    std::set<std::string> tokens;
};

struct AppState {
    std::shared_ptr<KnownHostsService> known_hosts;
    std::shared_ptr<Database> db;
    std::shared_ptr<SshService> ssh;
    std::shared_ptr<SessionManager> sessions;
    std::shared_ptr<SftpService> sftp;
    std::shared_ptr<PortForwardService> port_forwards;
    std::shared_ptr<VpnService> vpn;
    std::shared_ptr<SyncService> sync;
    // The pending browser-approved vault reset, beside the sync service whose gate it holds.
    std::shared_ptr<vault_reset::ResetState> vault_reset;
    std::shared_ptr<VaultService> vault;
    std::shared_ptr<AuthService> auth;
    std::shared_ptr<PtyService> pty;
    std::shared_ptr<Paths> paths;
    std::shared_ptr<KeychainService> keychain;
    std::shared_ptr<OpencodeService> opencode;
    std::shared_ptr<MeshService> mesh;
    std::shared_ptr<MeshBroker> mesh_broker;
    std::shared_ptr<ShareBroker> share_broker;
    std::shared_ptr<ActiveShares> active_shares;
    // The MCP server once it is up; empty for the whole run if its start failed.
    std::shared_ptr<OnceCell<McpServerHandle>> mcp_server;
    std::shared_ptr<McpBridgeState> mcp_pending;
    std::shared_ptr<OnceCell<TrackingState>> tracking;
    std::shared_ptr<std::atomic<bool>> updater_cleaned_up;
    std::shared_ptr<std::atomic<bool>> exit_requested;
};

// The application handle: what commands and services use to reach the windows.
struct AppHandle {
    std::shared_ptr<EventEmitter> events = std::make_shared<EventEmitter>();
    std::shared_ptr<framework::DesktopSlot> desktop = std::make_shared<framework::DesktopSlot>();
};

// Every registered state, as command handlers and hooks take them.
struct App {
    std::shared_ptr<AppState> state;
    std::shared_ptr<UpdaterService> updater;
    std::shared_ptr<PendingUpdate> pending_update;
    std::shared_ptr<TrayNotificationManager> tray_notifications;
    std::shared_ptr<TerminalStream> terminal_stream;
    std::shared_ptr<TerminalFlow> terminal_flow;
    std::shared_ptr<RendererWatchdog> renderer_watchdog;
    AppHandle handle;
};

}  // namespace orv
