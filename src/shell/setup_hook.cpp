/*
 * Runs the ordered start-up steps through a table of callables and decides where a restored main
 * window belongs. default_setup_ops fills the table with closures that copy the application
 * handles, and setup then calls the entries in sequence, passing over those left empty. Settings
 * read from the database shape the main window on the way. The steps run on the calling thread,
 * and two of them, the tracker and the system proxy, are waited for there with a time limit.
 * Failures are logged and the sequence goes on.
 */
#include "shell/setup_hook.hpp"
#include "core/text.hpp"

#include <algorithm>

#include "env/env.hpp"
#include "filelog/log.hpp"
#include "flows/auto_sync.hpp"
#include "flows/mcp_start.hpp"
#include "flows/memory_stats.hpp"
#include "flows/renderer_recovery.hpp"
#include "services/diagnostics/crash_reports.hpp"
#include "services/diagnostics/main_thread_watchdog.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/proxy/system_proxy.hpp"
#include "services/store/database.hpp"
#include "shell/startup.hpp"
#include "shell/startup_tasks.hpp"
#include "shell/tray.hpp"
#include "shell/tray_images.hpp"
#include "shell/tray_notification.hpp"
#include "shell/updater_host.hpp"

namespace orv {

namespace {

constexpr int kOverlap = 64;

// Measures the overlap on each axis as the smaller right or bottom edge minus the larger left or
// top edge. Rectangles that don't meet give a negative number, so they need no test of their own.
// With a monitor at x 0 and width 1920, a window at x 1870 and width 800 overlaps by 1920 - 1870 =
// 50, too little to count as shown.
bool shows(const ScreenRect& m, ScreenPoint pos, ScreenPoint size) {
    int h = std::min(m.x + m.width, pos.x + size.x) - std::max(m.x, pos.x);
    int v = std::min(m.y + m.height, pos.y + size.y) - std::max(m.y, pos.y);
    return h >= kOverlap && v >= kOverlap;
}

// Drives the task to its end on the calling thread, or until the limit passes. An empty operation
// returns before op() is called, since calling an empty std::function throws. Running out of time
// only leaves a warning, so the caller's next step still runs.
void run_blocking(std::chrono::milliseconds limit, const std::function<rt::Task<void>()>& op, std::string_view what) {
    if (!op) return;
    bool finished = rt::block_on(rt::with_timeout(limit, op()));
    if (!finished) log::warn("[Main] setup: {} did not finish within {} ms; going on", what, limit.count());
}

void main_window_block(const App& app, WindowHost& windows, SetupOps& ops) {
    auto w = windows.window(kMainWindowLabel);
    if (!w) {
        log::warn("[Main] close-to-tray: could not find main window");
        return;
    }
    // Starts as a successful but empty read, so a program without a database gets the same answer
    // as one whose setting was never stored: not on top.
    Result<std::optional<std::string>> on_top = std::optional<std::string>{};
    if (app.state && app.state->db) on_top = app.state->db->get_setting("always_on_top");
    bool top = always_on_top_enabled(on_top);
    log::info("[Main] always_on_top from DB: {}", top);
    w->set_always_on_top(top);

    if (app.state && app.state->db) {
        auto channel = app.state->db->get_setting("update_channel");
        // The first test is for a failed read, the second for a setting that isn't stored. In both
        // cases the channel already in force stays.
        if (channel && *channel && ops.set_update_channel) ops.set_update_channel(**channel);
    }
    apply_offscreen_rule(*w);
    if (ops.register_window_handler) ops.register_window_handler(*w);
}

}  // namespace

// The tests go from the outside in: a failed read, then a missing value, then the text. " true "
// passes, while "True" and "1" don't, because the comparison is exact after trimming.
bool always_on_top_enabled(const Result<std::optional<std::string>>& stored) {
    return stored && *stored && text::trim(**stored) == "true";
}

std::optional<ScreenPoint> offscreen_target(const std::vector<ScreenRect>& monitors,
                                            const std::optional<ScreenRect>& primary, ScreenPoint pos,
                                            ScreenPoint size) {
    if (monitors.empty()) return std::nullopt;
    for (const auto& m : monitors)
        if (shows(m, pos, size)) return std::nullopt;
    // front() is valid here because an empty list has already returned above.
    const ScreenRect& t = primary ? *primary : monitors.front();
    // Centres the window on the chosen monitor. On a 1920 by 1080 monitor at 0,0 an 800 by 600
    // window goes to 560,240. A window larger than the monitor would give a negative margin; the
    // clamp to 0 puts its top-left corner on the monitor's corner instead.
    return ScreenPoint{t.x + std::max(t.width - size.x, 0) / 2, t.y + std::max(t.height - size.y, 0) / 2};
}

void apply_offscreen_rule(MainWindow& window) {
    auto monitors = window.available_monitors();
    if (!monitors || monitors->empty()) return;
    auto pos = window.outer_position();
    auto size = window.outer_size();
    // Without both position and size the overlap can't be worked out, so the window stays where it
    // is.
    if (!pos || !size) return;
    auto target = offscreen_target(*monitors, window.primary_monitor(), *pos, *size);
    if (!target) return;
    log::info("[Main] Restored window off-screen x:{} y:{} — moving to x:{} y:{}", pos->x, pos->y, target->x,
              target->y);
    window.move_to(*target);
}

// The order of the calls is part of the contract in SetupOps, whose numbers follow it. A new step
// must cope with an absent operation and must not stop the ones after it.
void setup(const App& app, WindowHost& windows, SetupOps& ops) {
    auto call = [](const std::function<void()>& f) {
        if (f) f();
    };
    call(ops.register_local_dumps);
    // The folder lies under the per-account directory, so paths must already carry the account;
    // start_core sets it before the state is built.
    if (ops.kill_orphan_sidecars && app.state && app.state->paths)
        ops.kill_orphan_sidecars(app.state->paths->user_data_dir() / "mesh-state");
    call(ops.start_main_thread_watchdog);
    call(ops.start_renderer_watchdog);
    call(ops.spawn_mcp_server);
    call(ops.spawn_mem_stats);
    call(ops.register_deep_link_listener);
    main_window_block(app, windows, ops);
    call(ops.spawn_startup_sync);
    call(ops.give_handle_to_sync_and_auth);
    call(ops.spawn_auto_sync);
    if (ops.create_tray) {
        auto tray = ops.create_tray();
        if (tray)
            log::at(log::Level::Info, "orvantix_terminal::tray", "[Tray] created");
        else
            log::error("[Main] Failed to create tray: {}", tray.error());
    }
    call(ops.spawn_retheme);
    call(ops.start_updater);
    call(ops.spawn_region_resume);
    // Start-up stands still here until the tracker is ready or blocking_limit has passed. The
    // proxy step below has its own limit, so at the default of 10000 ms the two can add about 20
    // seconds.
    run_blocking(ops.blocking_limit, ops.init_tracker, "tracker start");
    call(ops.give_handle_to_vpn);
    run_blocking(ops.blocking_limit, ops.restore_system_proxy, "system proxy restore");
}

SetupOps default_setup_ops(const App& app, WindowHost& windows, framework::SetupEnv env, ShellHooks shell_hooks) {
    SetupOps ops;
    auto data_dir = app.state && app.state->paths ? app.state->paths->data_dir() : std::filesystem::path{};
    // The deep-link listener and the window handler outlive this call and share this one
    // ShellHooks object instead of each holding a copy.
    auto hooks = std::make_shared<ShellHooks>(std::move(shell_hooks));
    ops.register_local_dumps = [data_dir] { wer_setup::register_local_dumps(data_dir); };
    ops.kill_orphan_sidecars = [data_dir](const std::filesystem::path& folder) {
        mesh_service::sweep_leftover_sidecars(data_dir, folder);
    };
    ops.start_main_thread_watchdog = [] { main_thread_watchdog::start(); };
    ops.start_renderer_watchdog = [app] {
        if (app.renderer_watchdog) RendererWatchdog::start(app.renderer_watchdog, renderer_recovery::watchdog_ops(app));
    };
    ops.spawn_mcp_server = [app] {
        if (app.state) mcp_start::spawn(*app.state, app.handle.events);
    };
    ops.spawn_mem_stats = [state = app.state] {
        if (state) mem_stats::start(*state);
    };
    ops.register_deep_link_listener = [app, hooks, listen = env.listen_deep_links] {
        if (listen) listen([app, hooks](const json::Value& urls) { on_deep_link(app, urls, *hooks); });
    };
    ops.set_update_channel = [](std::string_view v) { env::set_update_channel(v); };
    // The handler keeps a reference to windows, not a copy, so the WindowHost must live as long as
    // events can arrive.
    ops.register_window_handler = [app, hooks, &windows, set = env.set_main_window_handler](MainWindow&) {
        if (set) set([app, hooks, &windows](const WindowEvent& e) { return on_window_event(app, windows, e, *hooks); });
    };
    ops.spawn_startup_sync = [app] { rt::spawn(startup_sync_task(app, default_startup_sync_deps(app))); };
    ops.give_handle_to_sync_and_auth = [] {};
    ops.spawn_auto_sync = [app] { auto_sync::start(*app.state); };
    ops.create_tray = [app, desktop = env.desktop]() -> Status {
        if (!desktop) return fail(std::string("no desktop"));
        return tray::create_tray(app, *desktop);
    };
    ops.spawn_retheme = [app, is_dark = env.taskbar_is_dark] {
        RethemeDeps d;
        d.taskbar_is_dark = is_dark ? is_dark : [] { return false; };
        d.notification_displayed = [notices = app.tray_notifications] { return notices && notices->displayed(); };
        d.set_tray_icon = [app](bool dark) {
            // Stays empty when there is no icon, which retheme_task takes as nothing to report;
            // otherwise it carries the outcome of set_image.
            std::optional<Status> set;
            tray_notification::with_main_icon(app, [&](framework::TrayIcon* icon) {
                if (icon) set = icon->set_image(tray_images::normal_icon(dark));
            });
            return set;
        };
        rt::spawn(retheme_task(std::move(d)));
    };
    ops.start_updater = [app] {
        start_updater(app);
        log::info("[Main] Updater service started");
    };
    ops.spawn_region_resume = [app] { rt::spawn(region_resume_task(default_region_probes(app))); };
    ops.init_tracker = [state = app.state] { return start_tracking(state); };
    ops.give_handle_to_vpn = [app] {
        if (app.state && app.state->vpn) app.state->vpn->attach_app_handle(app.handle.events);
    };
    ops.restore_system_proxy = [data_dir]() { return system_proxy_restore_at_startup(data_dir); };
    return ops;
}

}  // namespace orv
