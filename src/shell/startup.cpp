/*
 * Brings the program from its arguments to a working set of services, then packs the callbacks
 * that the desktop layer drives. start_core prepares the directory, logger, session and database
 * in that order, because each later stage uses what the earlier ones set up, and ends in
 * build_app, which connects the services to one another. The resulting App is copied into the
 * closures of desktop_entry, and the copies share the same state through shared pointers. A
 * failure in an essential stage comes back as an error text.
 */
#include "shell/startup.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>

#include "commands/command.hpp"
#include "env/env.hpp"
#include "env/service_environment.hpp"
#include "filelog/filelog.hpp"
#include "filelog/log.hpp"
#include "flows/session_bootstrap.hpp"
#include "flows/session_expiry.hpp"
#include "services/agents/opencode_workspace_service.hpp"
#include "services/files/clipboard.hpp"
#include "services/store/database.hpp"
#include "shell/data_dir_upkeep.hpp"
#include "shell/run_events.hpp"
#include "shell/setup_hook.hpp"
#include "shell/tray_notification.hpp"
#include "shell/updater_host.hpp"
#include "utils/web_service_request.hpp"

namespace orv {

// Compares whole arguments, so "--updater-relaunch=1" doesn't count.
bool has_updater_relaunch(const std::vector<std::string>& argv) {
    return std::find(argv.begin(), argv.end(), "--updater-relaunch") != argv.end();
}

// Works by reading both limits, copying the hard one over the soft one and writing the pair back.
// Failures are only logged, because the program can go on with the limit it has.
void raise_fd_limit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) {
        log::at(log::Level::Info, "orvantix_terminal::utils::fd_limit", "[FdLimit] getrlimit failed: {}",
                last_os_error());
        return;
    }
    if (lim.rlim_cur >= lim.rlim_max) {
        log::at(log::Level::Info, "orvantix_terminal::utils::fd_limit", "[FdLimit] soft limit already at hard limit:{}",
                lim.rlim_max);
        return;
    }
    auto before = lim.rlim_cur;
    // Only the soft value changes, which needs no extra privilege as long as it doesn't exceed the
    // hard one. A soft limit of 1024 under a hard limit of 4096 becomes 4096.
    lim.rlim_cur = lim.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &lim) == 0)
        log::at(log::Level::Info, "orvantix_terminal::utils::fd_limit", "[FdLimit] soft limit raised from:{} to:{}",
                before, lim.rlim_max);
    else
        log::at(log::Level::Info, "orvantix_terminal::utils::fd_limit", "[FdLimit] setrlimit failed: {}",
                last_os_error());
}

// start_core calls this before it opens the database or builds a service, so what is found here is
// not the unfinished work of a service from this run.
void tidy_data_dir(const std::filesystem::path& data_dir) {
    if (auto changed = data_dir::make_private(data_dir); changed > 0)
        log::info("[Paths] made private entries:{} under:{}", changed, data_dir.string());
    for (const auto& path : data_dir::remove_leftover_temp_files(data_dir))
        log::info("[Paths] removed leftover temporary file path:{}", path.string());
    // What a killed workspace restore left beside its target (each logged by the workspace service).
    opencode_workspace_service::finish_interrupted_restores(opencode_workspace_service::restore_journal_dir(data_dir));
}

// The order of construction follows the dependencies: known hosts before the SSH, SFTP and VPN
// services, SSH before port forwards and sessions, the vault before sync, and sync before the
// vault reset and the mesh. Moving a line up can hand a null pointer to a constructor. On an early
// error the half-built state is released with its shared pointer.
Result<Core> build_app(std::shared_ptr<Paths> paths, std::shared_ptr<AuthService> auth, std::shared_ptr<Database> db) {
    auto origins = env::read_service_origins(default_service_settings().primary_web_origin);
    auto s = std::make_shared<AppState>();
    s->known_hosts = std::make_shared<KnownHostsService>(paths);
    s->db = db;
    s->ssh = std::make_shared<SshService>();
    s->ssh->set_known_hosts(s->known_hosts);
    s->sftp = std::make_shared<SftpService>();
    s->sftp->set_known_hosts(s->known_hosts);
    s->port_forwards = std::make_shared<PortForwardService>(s->ssh);
    auto tun = std::make_shared<TunManager>(paths->data_dir());
    // Leftovers are cleared before the VPN service receives the manager, so the clean-up can't
    // touch a tunnel that service has opened in this run.
    tun_manager::cleanup_leftovers(*tun);
    s->vpn = std::make_shared<VpnService>(paths->data_dir(), tun, s->known_hosts, vpn_timings_from_env(),
                                          egress_timings_from_env());
    s->vault = std::make_shared<VaultService>(db);
    s->sessions = std::make_shared<SessionManager>(s->ssh);
    auto http = auth_service::build_http_client(std::chrono::seconds(30));
    if (!http) return fail("Failed to create HTTP client");
    s->sync = std::make_shared<SyncService>(origins.sync_base_url, *http, db, s->vault, auth, paths::device_id(*paths));
    s->auth = auth;
    s->pty = std::make_shared<PtyService>();
    s->paths = paths;
    s->keychain = std::make_shared<KeychainService>(paths);
    // The keychain is created after the sync service, so it is handed over through a setter and
    // not the constructor.
    s->sync->keychain().set(s->keychain);
    s->vault_reset = std::make_shared<vault_reset::ResetState>(s->sync);
    s->opencode = std::make_shared<OpencodeService>();
    s->mcp_server = std::make_shared<OnceCell<McpServerHandle>>();
    s->mcp_pending = std::make_shared<McpBridgeState>();
    // Created empty. start_tracking passes the cell to the tracker's initialiser, and the region
    // probes read a null get() as a tracker that hasn't started.
    s->tracking = std::make_shared<OnceCell<TrackingState>>();
    s->mesh = MeshService::create(paths, s->sync, db);
    auto mesh_broker = MeshBroker::create(origins.mesh_base_url, auth, *paths);
    if (!mesh_broker) return fail(std::move(mesh_broker.error()));
    s->mesh_broker = std::move(*mesh_broker);
    auto share_broker = ShareBroker::build(origins.share_base_url, auth, *paths);
    if (!share_broker) return fail(std::move(share_broker.error()));
    s->share_broker = std::move(*share_broker);
    s->active_shares = std::make_shared<ActiveShares>();
    s->updater_cleaned_up = std::make_shared<std::atomic<bool>>(false);
    s->exit_requested = std::make_shared<std::atomic<bool>>(false);

    Core core;
    core.setup_sync = s->sync;
    core.setup_auth = auth;
    core.setup_db = db;
    core.app.state = s;
    // Auth and sync were made before core.app existed, so they get its event channel only now.
    // Both receive the same channel that desktop_entry later attaches a sink to.
    auth->set_app_link(AppLink{core.app.handle.events, core.app.state});
    s->sync->app_handle().set(core.app.handle.events);
    set_reply_observer(session_expiry::check_response);
    core.app.updater = std::make_shared<UpdaterService>(UpdaterConfig::from_env(
        origins.update_base_url, default_service_settings().updater_public_key, paths->data_dir()));
    core.app.pending_update = core.app.updater->pending();
    core.app.tray_notifications = std::make_shared<TrayNotificationManager>();
    core.app.terminal_stream = std::make_shared<TerminalStream>();
    core.app.terminal_flow = std::make_shared<TerminalFlow>();
    core.app.renderer_watchdog = std::make_shared<RendererWatchdog>(RendererWatchdogTiming::from_env());
    // This call and the next take core.app as a whole, so they come after its updater, tray,
    // terminal and watchdog members are filled in.
    core.app.updater->set_host(updater_host(core.app));
    session_bootstrap::install_local_preparer(core.app);
    return core;
}

// Steps must keep their order: the private directory exists before logs are written under it, the
// logger before anything is logged, and the account before the database path is worked out.
Result<Core> start_core(const std::vector<std::string>& argv) {
    auto data_dir = app_data_dir();
    ensure_private_dir(data_dir);
    auto paths = std::make_shared<Paths>(data_dir);

    auto logs_dir = app_data_dir() / "logs";
    filelog::LoggerConfig cfg{log::Level::Info, "terminal", logs_dir, 72, false};
    if (!filelog::logger_install(cfg)) return fail("Failed to initialize logger");
    log::info("[Main] Log dir: {}", logs_dir.string());
    tidy_data_dir(data_dir);

    log::info("[Main] launch_context updater_relaunch:{} ppid:{}", has_updater_relaunch(argv), ::getppid());
    raise_fd_limit();

    auto auth = auth_restore_session(data_dir, default_service_settings().primary_web_origin);
    // Waited for on this thread, so priming has ended before the account and its key are read
    // below.
    rt::block_on(auth_service::prime_region_directory(auth));

    auto account = auth->tarsel_id();
    auto key = auth_login::user_data_key(*auth);
    // Both parts are needed to select an account's directory. With either one missing, paths stays
    // as it was constructed, and user_data_dir below answers for that state. Setting the user
    // after that line would open the database in the wrong place.
    if (account && key) paths->set_user(*account, *key);

    auto db_path = paths::user_data_dir(*paths) / "data.db";
    log::info("[Main] db_path:{}", db_path.string());
    auto db = init_open(db_path.string());
    if (!db) return fail("Failed to initialize database: " + db.error());

    auto core = build_app(paths, auth, *db);
    // A failed build has no core to write to; its error is returned unchanged.
    if (core) core->logs_dir = logs_dir;
    return core;
}

}  // namespace orv

#include "flows/auto_sync.hpp"
#include "flows/memory_stats.hpp"
#include "services/diagnostics/main_thread_watchdog.hpp"

namespace orv {

void start_diagnostics(const Core& core) {
    main_thread_watchdog::start();
    mem_stats::start(*core.app.state);
}

void start_auto_sync(const Core& core) { auto_sync::start(*core.app.state); }

// The state is taken by value so that the coroutine holds its own reference across the await.
// Without an auth service both texts stay empty and the tracker is still initialised.
rt::Task<void> start_tracking(std::shared_ptr<AppState> state) {
    if (!state || !state->tracking) co_return;
    std::optional<std::string> session_id, api_origin;
    if (state->auth) {
        session_id = state->auth->session_id();
        api_origin = state->auth->api_origin();
    }
    co_await tracking::init_tracker(*state->tracking, std::move(session_id), std::move(api_origin));
}

// Needs a core whose state and paths are set, as build_app leaves them. The closures own copies of
// app, so they don't depend on the Core argument staying alive.
framework::Entry desktop_entry(const Core& core) {
    const App& app = core.app;
    // Shared by the setup, page-load and second-instance callbacks, so that they work on one set
    // of hooks.
    auto hooks = std::make_shared<ShellHooks>(default_shell_hooks(app));
    framework::Entry e;
    e.data_dir = app.state->paths->data_dir();
    e.dispatch = [app](std::string name, json::Value args, framework::Respond respond) {
        commands::deliver(app, commands::Invocation{std::move(name), std::move(args), std::move(respond)});
    };
    e.attach_events = [events = app.handle.events](std::shared_ptr<EventSink> sink) {
        events->attach(std::move(sink));
    };
    e.use_clipboard = [](std::shared_ptr<clipboard::Backend> backend) { clipboard::install(std::move(backend)); };
    e.setup = [app, hooks](WindowHost& windows, framework::SetupEnv env) {
        // The slot is filled first because tray clicks and tray updates find the desktop through
        // it, and because env is moved away on the next line. Copies of app share the slot and see
        // the new value too.
        app.handle.desktop->set(env.desktop);
        auto ops = default_setup_ops(app, windows, std::move(env), *hooks);
        // ops ends with this callback, so work that a step leaves running must own what it uses
        // and not refer to the table.
        setup(app, windows, ops);
    };
    e.page_load = [app, hooks](PageLoadPhase phase) { on_page_load(app, phase, *hooks); };
    e.web_process_ended = [app](std::string_view reason) { on_web_process_ended(app, reason); };
    e.second_instance = [app, hooks](WindowHost& windows, const std::vector<std::string>& argv,
                                     const std::string& cwd) { on_second_instance(app, windows, argv, cwd, *hooks); };
    // The two exit callbacks capture only the state, since on_run_event needs nothing else of the
    // application.
    e.exit_requested = [state = app.state] { on_run_event(state, RunEvent::ExitRequested); };
    e.exit = [state = app.state] { on_run_event(state, RunEvent::Exit); };
    return e;
}

}  // namespace orv
