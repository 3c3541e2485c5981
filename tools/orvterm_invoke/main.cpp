// Test harness: starts the core without a window and drives it with JSON lines.
//
// Each input line is a request {"cmd": name, "args": {...}, "id": any, "wait": bool, "bytes": true}; each
// answer is printed as {"ok": value} or {"err": text} (with the request's "id" when it had one), every
// emitted event as {"event": name, "payload": value}, and every message on a channel the request passed as
// "__CHANNEL__:<id>" as {"channel": id, "message": value}. A request waits for its answer before the next line is
// read unless "wait" is false. A line {"deepLink": url} hands a link over as the desktop layer would. At the end of
// input the harness waits for every answer, runs the exit teardown and ends.
//
// `orvterm_invoke --command-table` prints the command table (every name with the argument keys it declares) as
// JSON and ends without starting the core; the front end's command list is checked against it.
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "commands/command.hpp"
#include "core/json.hpp"
#include "core/pending_count.hpp"
#include "filelog/filelog.hpp"
#include "run_events.hpp"
#include "services/auth/auth_login.hpp"
#include "services/proxy/system_proxy.hpp"
#include "startup.hpp"
#include "updater_host.hpp"

namespace {

std::mutex g_out;

void print_line(const orv::json::Value& v) {
    std::lock_guard l(g_out);
    std::fputs((orv::json::compact(v) + "\n").c_str(), stdout);
    std::fflush(stdout);
}

class StdoutEvents : public orv::EventSink {
public:
    void emit(std::string_view window, std::string_view name, const orv::json::Value& payload) override {
        orv::json::Value line = {{"event", name}, {"payload", payload}};
        if (!window.empty()) line["window"] = window;
        print_line(line);
    }
    void channel_send(std::uint64_t channel_id, const orv::json::Value& message) override {
        print_line({{"channel", channel_id}, {"message", message}});
    }
};

void handle_line(const orv::App& app, const std::string& line, orv::PendingCount& outstanding) {
    auto req = orv::json::parse_strict(line);
    // A deep link as the desktop layer would hand it over: {"deepLink": url, "id": any}.
    if (req && req->is_object() && req->contains("deepLink") && (*req)["deepLink"].is_string()) {
        orv::auth_login::handle_deep_link((*req)["deepLink"].get<std::string>());
        orv::json::Value out = {{"ok", nullptr}};
        if (req->contains("id")) out["id"] = (*req)["id"];
        print_line(out);
        return;
    }
    if (!req || !req->is_object() || !req->contains("cmd") || !(*req)["cmd"].is_string()) {
        print_line({{"err", "invalid request: " + (req ? std::string("expected {\"cmd\": name, ...}") : req.error())}});
        return;
    }
    orv::commands::Invocation inv;
    inv.name = (*req)["cmd"].get<std::string>();
    if (req->contains("bytes") && (*req)["bytes"] == true)
        inv.args.reset();
    else if (req->contains("args"))
        inv.args = (*req)["args"];
    orv::json::Value id = req->contains("id") ? (*req)["id"] : orv::json::Value();
    bool wait = !(req->contains("wait") && (*req)["wait"] == false);
    inv.respond = [id, &outstanding](orv::Result<orv::json::Value> r) {
        orv::json::Value out = r ? orv::json::Value{{"ok", *r}} : orv::json::Value{{"err", r.error()}};
        if (!id.is_null()) out["id"] = id;
        print_line(out);
        outstanding.done();
    };
    outstanding.add();
    orv::commands::deliver(app, std::move(inv));
    if (wait) outstanding.wait_none();
}

}  // namespace

// SIGTERM is the system ending the process: the teardown of a program ended from outside, then the end.
void end_on_sigterm(const orv::Core& core, sigset_t set) {
    std::thread([&core, set] {
        int sig = 0;
        if (sigwait(&set, &sig) != 0) return;
        orv::on_run_event(core.app.state, orv::RunEvent::Exit);
        filelog::drain(std::chrono::seconds(10));
        std::_Exit(0);
    }).detach();
}

int main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    if (args.size() == 2 && args[1] == "--command-table") {
        std::puts(orv::commands::command_table().describe().dump(2).c_str());
        return 0;
    }
    sigset_t term;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    // Blocked before any thread starts, so only the waiting thread takes it.
    pthread_sigmask(SIG_BLOCK, &term, nullptr);
    auto core = orv::start_core(args);
    if (!core) {
        std::fprintf(stderr, "%s\n", core.error().c_str());
        return 1;
    }
    core->app.handle.events->attach(std::make_shared<StdoutEvents>());
    end_on_sigterm(*core, term);
    orv::start_diagnostics(*core);
    // What the setup hook does for the VPN mode: its events, then the system proxy a killed run left behind.
    core->app.state->vpn->attach_app_handle(core->app.handle.events);
    orv::rt::block_on(orv::system_proxy_restore_at_startup(core->app.state->paths->data_dir()));
    // The harness has no setup hook; a test that sets the sync interval asks for the automatic sync.
    if (std::getenv("ORVTERMINAL_TEST_SYNC_INTERVAL_MS") != nullptr) orv::start_auto_sync(*core);
    // Likewise the usage-event tracker, which would otherwise send to the service from every test.
    if (std::getenv("ORVTERMINAL_TEST_TRACKING") != nullptr) orv::rt::block_on(orv::start_tracking(core->app.state));
    // And the updater's schedule and idle install, for a test that sets their timing.
    if (std::getenv("ORVTERMINAL_TEST_UPDATE_SCHEDULE_MS") != nullptr) orv::start_updater(core->app);

    // Answers still owed, so the end of input can wait for them.
    orv::PendingCount outstanding;
    std::string line;
    while (std::getline(std::cin, line)) {
        if (line.find_first_not_of(" \t\r") == std::string::npos) continue;
        handle_line(core->app, line, outstanding);
    }
    outstanding.wait_none();

    auto ops = orv::exit_ops_for(*core->app.state);
    orv::on_run_event(core->app.state, orv::RunEvent::ExitRequested, *ops);
    orv::on_run_event(core->app.state, orv::RunEvent::Exit, *ops);
    core->app.handle.events->detach();
    // Test tooling: the log must hold every line logged before the exit, however busy the machine is.
    filelog::drain(std::chrono::seconds(10));
    return 0;
}
