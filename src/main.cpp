// The main program. Until the desktop layer arrives it runs the core without a window and ends on SIGINT,
// SIGTERM or SIGHUP with the teardown of a program ended from outside.
#include <csignal>
#include <cstdio>
#include <string>
#include <vector>

#include "filelog/filelog.hpp"
#include "run_events.hpp"
#include "startup.hpp"

int main(int argc, char** argv) {
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGHUP);
    // Blocked before any thread starts, so only the wait below takes them.
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::vector<std::string> args(argv, argv + argc);
    auto core = orv::start_core(args);
    if (!core) {
        std::fprintf(stderr, "%s\n", core.error().c_str());
        return 1;
    }
    orv::start_diagnostics(*core);

    int sig = 0;
    sigwait(&stop_signals, &sig);

    auto ops = orv::exit_ops_for(*core->app.state);
    orv::on_run_event(core->app.state, orv::RunEvent::Exit, *ops);
    filelog::shutdown();
    return 0;
}
