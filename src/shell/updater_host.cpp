#include "shell/updater_host.hpp"

#include <unistd.h>

#include <cstdlib>

#include "filelog/filelog.hpp"
#include "filelog/log.hpp"
#include "services/store/database.hpp"
#include "shell/run_events.hpp"
#include "shell/tray.hpp"
#include "shell/tray_notification.hpp"

namespace orv {

namespace {

// The session cookie the check may carry: only for an account on the default origin, never an empty id.
std::optional<std::string> check_cookie(const AppState& s) {
    if (!s.auth) return std::nullopt;
    auto ctx = s.auth->api_context();
    if (!ctx || ctx->api_origin || ctx->cookie == "session_id=") return std::nullopt;
    return ctx->cookie;
}

std::vector<std::string> take_tokens(ActiveShares& shares) {
    std::lock_guard l(shares.m);
    std::vector<std::string> out(shares.tokens.begin(), shares.tokens.end());
    shares.tokens.clear();
    return out;
}

Status relaunch(const std::filesystem::path& program) {
    // Everything logged so far must reach the file before the process image is replaced.
    filelog::drain(std::chrono::seconds(2));
    std::string path = program.string();
    std::string flag = "--updater-relaunch";
    char* argv[] = {path.data(), flag.data(), nullptr};
    ::execv(path.c_str(), argv);
    return fail(last_os_error());
}

// The relaunch drained the log writer before it tried: the last line goes straight to the file.
[[noreturn]] void end_after_failed_relaunch(std::string_view last_line) {
    filelog::write_after_drain(log::Level::Error, last_line);
    std::_Exit(1);
}

bool main_window_visible(const App& app) {
    auto desktop = app.handle.desktop->get();
    // Headless (no window layer at all): there is no window anyone could be looking at.
    if (!desktop) return false;
    bool visible = true;
    desktop->on_main([&](framework::WindowHost& windows) {
        if (auto w = windows.window(framework::kMainWindowLabel)) visible = w->is_visible();
    });
    return visible;
}

}  // namespace

UpdaterHost updater_host(const App& app) {
    // The updater keeps this host: it must not keep the updater itself alive through the application.
    App a = app;
    a.updater.reset();
    auto state = a.state;
    auto ops = state ? exit_ops_for(*state) : nullptr;
    UpdaterHost h;
    h.emit = [events = a.handle.events](std::string_view name, const json::Value& payload) {
        events->emit(name, payload);
    };
    h.show_phase = [a](bool available, bool downloaded, const std::optional<std::string>& version) {
        tray::update_tray_for_update(a, available, downloaded, version);
    };
    h.add_notification = [a](std::string id, int level, std::string title, std::string message) {
        tray_notification::add_notification_owned(a, std::move(id), static_cast<TrayLevel>(level), std::move(title),
                                                  std::move(message), true);
    };
    h.remove_notification = [a](const std::string& id) { tray_notification::remove_notification(a, id); };
    if (!state) return h;
    h.read_setting = [state](std::string_view key) -> Result<std::optional<std::string>> {
        if (!state->db) return std::optional<std::string>{};
        return state->db->get_setting(key);
    };
    h.session_cookie = [state] { return check_cookie(*state); };
    h.has_app_state = [] { return true; };
    h.shutdown_mesh = [ops] { return ops->shutdown_mesh_sidecar(); };
    h.release_tun_helper = [state](std::chrono::milliseconds wait) {
        return state->vpn->release_helper_for_update(wait);
    };
    h.cancel_for_quit = [ops] { return ops->cancel_for_quit(); };
    h.take_share_tokens = [state] { return take_tokens(*state->active_shares); };
    h.revoke_share = [ops](std::string token) { return ops->revoke_share(std::move(token)); };
    h.tracker_started = [ops] { return ops->tracker_started(); };
    h.flush_tracking = [ops] { return ops->flush_tracking(); };
    h.mark_cleaned_up = [state] { state->updater_cleaned_up->store(true); };
    h.restart = relaunch;
    h.end_process = end_after_failed_relaunch;
    h.ssh_sessions = [state]() -> std::optional<std::size_t> { return state->ssh->connection_count(); };
    h.terminal_sessions = [state]() -> std::optional<std::size_t> { return state->pty->session_count(); };
    h.mesh_inbound_sessions = [state] { return state->mesh->live_session_count(); };
    h.main_window_visible = [a] { return main_window_visible(a); };
    return h;
}

void start_updater(const App& app) {
    if (app.updater) app.updater->start();
}

}  // namespace orv
