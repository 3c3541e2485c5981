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
#include "flows/mcp_start.hpp"
#include "services/auth/auth_login.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/proxy/system_proxy.hpp"
#include "shell/run_events.hpp"
#include "shell/startup.hpp"
#include "shell/updater_host.hpp"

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

// The "id" of a request line that cannot be read as a request (nested too deep, say, or cut off), so that
// its refusal still names it: the first scalar "id" of the top-level object, read as the line streams past,
// whatever follows it. Nothing below the top level is built.
class IdFinder : public nlohmann::json_sax<orv::json::Value> {
public:
    bool null() override { return scalar(nullptr); }
    bool boolean(bool v) override { return scalar(v); }
    bool number_integer(number_integer_t v) override { return scalar(v); }
    bool number_unsigned(number_unsigned_t v) override { return scalar(v); }
    bool number_float(number_float_t v, const string_t&) override { return scalar(v); }
    bool string(string_t& v) override { return scalar(v); }
    bool binary(binary_t&) override { return scalar(nullptr); }
    bool start_object(std::size_t) override { return open(); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(); }
    bool end_array() override { return close(); }
    bool key(string_t& k) override {
        next_is_id_ = depth_ == 1 && k == "id";
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    orv::json::Value id;

private:
    bool scalar(orv::json::Value v) {
        if (next_is_id_ && id.is_null()) id = std::move(v);
        next_is_id_ = false;
        return true;
    }
    bool open() {
        next_is_id_ = false;
        ++depth_;
        return true;
    }
    bool close() {
        --depth_;
        return true;
    }

    std::size_t depth_ = 0;
    bool next_is_id_ = false;
};

orv::json::Value request_id_of(const std::string& line) {
    IdFinder finder;
    (void)orv::json::Value::sax_parse(line, &finder);
    return finder.id;
}

void print_refusal(const std::string& line, const std::string& why) {
    orv::json::Value out = {{"err", "invalid request: " + why}};
    if (auto id = request_id_of(line); !id.is_null()) out["id"] = id;
    print_line(out);
}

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
        print_refusal(line, req ? std::string("expected {\"cmd\": name, ...}") : req.error());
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
    // And for the mesh: the sweep of daemons an earlier run left behind, and of their socket.
    orv::mesh_service::sweep_leftover_sidecars(core->app.state->paths->data_dir(),
                                               core->app.state->paths->user_data_dir() / "mesh-state");
    // The harness has no setup hook; a test that sets the sync interval asks for the automatic sync.
    if (std::getenv("ORVTERMINAL_TEST_SYNC_INTERVAL_MS") != nullptr) orv::start_auto_sync(*core);
    // Likewise the usage-event tracker, which would otherwise send to the service from every test.
    if (std::getenv("ORVTERMINAL_TEST_TRACKING") != nullptr) orv::rt::block_on(orv::start_tracking(core->app.state));
    // And the updater's schedule and idle install, for a test that sets their timing.
    if (std::getenv("ORVTERMINAL_TEST_UPDATE_SCHEDULE_MS") != nullptr) orv::start_updater(core->app);

    // And the MCP server, for a test that names the file its endpoint is written to.
    if (std::getenv("ORVTERMINAL_TEST_MCP_ENDPOINT_FILE") != nullptr)
        orv::mcp_start::spawn(*core->app.state, core->app.handle.events);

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
    const bool ended = orv::end_work_for_exit();
    // Test tooling: the log must hold every line logged before the exit, however busy the machine is.
    filelog::drain(std::chrono::seconds(10));
    if (!ended) orv::end_without_teardown(0);
    return 0;
}
