// The main program: the core, then the window when a display is there, handed the core's desktop entry.
// Without a display the core runs headless and ends on SIGINT, SIGTERM or SIGHUP with the teardown of a
// program ended from outside.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "filelog/filelog.hpp"
#include "framework/app.hpp"
#include "shell/run_events.hpp"
#include "shell/startup.hpp"

namespace {

int run_headless(orv::Core& core, sigset_t& stop_signals) {
    orv::start_diagnostics(core);
    int sig = 0;
    sigwait(&stop_signals, &sig);
    orv::on_run_event(core.app.state, orv::RunEvent::Exit);
    const bool ended = orv::end_work_for_exit();
    filelog::shutdown();
    if (!ended) orv::end_without_teardown(0);
    return 0;
}

gboolean on_stop_signal(gpointer app) {
    static_cast<orv::framework::Application*>(app)->quit_without_request();
    return G_SOURCE_CONTINUE;
}

int run_desktop(const orv::Core& core, const std::vector<std::string>& args, const sigset_t& stop_signals) {
    auto options = orv::framework::parse_options(args);
    options.assets = &orv::framework::AssetTable::builtin();
    orv::framework::Application app(orv::desktop_entry(core), options);
    // A stop signal ends the loop without an exit request: the teardown of a program ended from outside.
    // The web engine's threads do not keep our mask, so the signals are taken by the main loop's handler.
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) g_unix_signal_add(sig, on_stop_signal, &app);
    pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
    int code = app.run();
    const bool ended = orv::end_work_for_exit();
    // A start that only handed its command line over has nothing worth the logger's full grace period.
    filelog::shutdown(app.handed_over() ? std::chrono::milliseconds(200) : filelog::kShutdownGrace);
    if (!ended) orv::end_without_teardown(code);
    return code;
}

}  // namespace

int main(int argc, char** argv) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    // Blocked before any thread starts, so only the waits below take them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::vector<std::string> args(argv, argv + argc);
    // No display is no error: the core then runs without a window.
    bool display = gtk_init_check(&argc, &argv);

    auto core = orv::start_core(args);
    if (!core) {
        std::fprintf(stderr, "%s\n", core.error().c_str());
        return 1;
    }
    if (!display) return run_headless(*core, stop_signals);
    return run_desktop(*core, args, stop_signals);
}
