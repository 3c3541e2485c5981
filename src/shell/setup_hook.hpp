// The setup hook: run once on the main thread after the window is built and before the event loop starts.
// It wires the running program together in a fixed order; each step deals with its own failures.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "framework/api/entry.hpp"
#include "shell/window_events.hpp"

namespace orv {

// The steps of the hook that reach other services. Defaults call what the services offer today.
struct SetupOps {
    std::function<void()> register_local_dumps;                                         // 1
    std::function<void(const std::filesystem::path& mesh_state)> kill_orphan_sidecars;  // 2
    std::function<void()> start_main_thread_watchdog;                                   // 3
    std::function<void()> start_renderer_watchdog;                                      // 4
    std::function<void()> spawn_mcp_server;                                             // 5
    std::function<void()> spawn_mem_stats;                                              // 6
    std::function<void()> register_deep_link_listener;                                  // 7
    std::function<void(std::string_view)> set_update_channel;                           // 8.2
    std::function<void(MainWindow&)> register_window_handler;                           // 8.4
    std::function<void()> spawn_startup_sync;                                           // 9
    std::function<void()> give_handle_to_sync_and_auth;                                 // 10
    std::function<void()> spawn_auto_sync;                                              // 11
    std::function<Status()> create_tray;                                                // 12
    std::function<void()> spawn_retheme;                                                // 13
    std::function<void()> start_updater;                                                // 14
    std::function<void()> spawn_region_resume;                                          // 15
    std::function<rt::Task<void>()> init_tracker;                                       // 16
    std::function<void()> give_handle_to_vpn;                                           // 17
    std::function<rt::Task<void>()> restore_system_proxy;                               // 18
    // The waits of steps 16 and 18 hold the window back; neither may hang start-up for good.
    std::chrono::milliseconds blocking_limit{10000};
};

// The default steps, with what the desktop layer lends them and the hand-offs to services.
SetupOps default_setup_ops(const App& app, WindowHost& windows, framework::SetupEnv env, ShellHooks hooks);

// The hook itself. Always succeeds.
void setup(const App& app, WindowHost& windows, SetupOps& ops);

// True only for a stored text that is "true" after trimming white space.
bool always_on_top_enabled(const Result<std::optional<std::string>>& stored);

// Where to move a window that no monitor shows by at least 64 pixels in both directions; nothing when some
// monitor does (or there is no monitor to move to).
std::optional<ScreenPoint> offscreen_target(const std::vector<ScreenRect>& monitors,
                                            const std::optional<ScreenRect>& primary, ScreenPoint pos,
                                            ScreenPoint size);

// Applies the off-screen rule to the window: logs and moves when needed.
void apply_offscreen_rule(MainWindow& window);

}  // namespace orv
