#include "flows/renderer_recovery.hpp"

#include "filelog/log.hpp"

namespace orv::renderer_recovery {

namespace {

constexpr std::string_view kTarget = "orvantix_terminal::services::renderer_watchdog";

// The step's count in decimal, or "timeout" when the limit passed first.
rt::Task<std::string> limited(std::string_view step, std::chrono::milliseconds limit, rt::Task<std::size_t> op) {
    auto done = co_await rt::with_timeout(limit, std::move(op));
    if (done) co_return std::to_string(*done);
    log::at(log::Level::Warn, kTarget,
            "[RendererWatchdog] teardown step timed out — continuing with the rest step:{} timeout_secs:{}", step,
            limit.count() / 1000);
    co_return "timeout";
}

// Free coroutines with their inputs by value (a conditional between two tasks trips the compiler).
rt::Task<std::size_t> stop_forwards(std::shared_ptr<PortForwardService> forwards) {
    if (!forwards) co_return 0;
    co_return co_await forwards->stop_all();
}

rt::Task<std::size_t> close_sftp(std::shared_ptr<SftpService> sftp) {
    if (!sftp) co_return 0;
    co_return co_await sftp->disconnect_all();
}

// Runs on the main thread with the main window; nothing when there is none (or no desktop).
template <typename F>
std::optional<Status> on_main_window(const App& app, F f) {
    auto desktop = app.handle.desktop->get();
    std::optional<Status> out;
    if (desktop)
        desktop->on_main([&](framework::WindowHost& windows) {
            if (auto w = windows.window(framework::kMainWindowLabel)) out = f(*w);
        });
    return out;
}

}  // namespace

rt::Task<void> teardown_sessions(TeardownServices s, std::chrono::milliseconds step_limit) {
    auto forwards = co_await limited("forwards", step_limit, stop_forwards(s.port_forwards));
    auto managed = s.sessions ? s.sessions->cancel_all() : 0;
    auto ssh = s.ssh ? s.ssh->disconnect_all() : 0;
    auto pty = s.pty ? s.pty->terminate_all() : 0;
    auto sftp = co_await limited("sftp", step_limit, close_sftp(s.sftp));
    log::at(log::Level::Info, kTarget,
            "[RendererWatchdog] sessions torn down forwards:{} managed:{} ssh:{} pty:{} sftp:{}", forwards, managed,
            ssh, pty, sftp);
}

RendererWatchdogOps watchdog_ops(const App& app) {
    RendererWatchdogOps ops;
    ops.updater_busy = [state = app.state, updater = app.updater] {
        return (state && state->updater_cleaned_up && state->updater_cleaned_up->load()) ||
               (updater && updater->install_scheduled());
    };
    ops.eval = [app](const std::string& script) {
        return on_main_window(app, [&](framework::MainWindow& w) { return w.evaluate_script(script); });
    };
    if (auto state = app.state) {
        ops.teardown = [state] {
            rt::block_on(
                teardown_sessions({state->ssh, state->sessions, state->sftp, state->port_forwards, state->pty}));
        };
    }
    if (auto stream = app.terminal_stream) ops.clear_stream = [stream] { stream->clear(); };
    ops.reload_page = [app] { return on_main_window(app, [](framework::MainWindow& w) { return w.reload_page(); }); };
    return ops;
}

}  // namespace orv::renderer_recovery
