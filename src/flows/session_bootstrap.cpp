#include "flows/session_bootstrap.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <vector>

#include "app_state/app_state.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "core/vault_text.hpp"
#include "filelog/log.hpp"
#include "services/agents/ovx_bootstrap.hpp"
#include "services/coverage/coverage_policy.hpp"
#include "services/sessions/session_manager.hpp"
#include "services/sessions/ssh_status.hpp"
#include "services/ssh/ssh_connection.hpp"
#include "services/ssh/ssh_exec.hpp"
#include "services/terminal/pty_output.hpp"
#include "services/terminal/pty_service.hpp"
#include "services/terminal/terminal_stream.hpp"

namespace orv::session_bootstrap {

namespace {

// Drives one typed body into the session's shell through its actor.
rt::Task<Status> type_into(std::shared_ptr<SshService> ssh, std::string session_id, std::string bytes) {
    auto r = co_await ssh->write(session_id, std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
    co_return r;
}

void notice(const App& app, const std::string& session_id, std::string_view text) {
    emit_terminal_event(app.terminal_stream, *app.handle.events,
                        TerminalEvent::ssh_data(session_id, pty::notice_text(text)));
}

// The tail of a run on one line: its words, split at every run of white space, joined by single blanks.
std::string one_line(std::string_view tail) {
    std::string out;
    std::size_t pos = 0;
    while (pos < tail.size()) {
        while (pos < tail.size() && text::is_ascii_space(tail[pos])) ++pos;
        const auto start = pos;
        while (pos < tail.size() && !text::is_ascii_space(tail[pos])) ++pos;
        if (pos == start) break;
        if (!out.empty()) out += ' ';
        out.append(tail.substr(start, pos - start));
    }
    return out;
}

}  // namespace

std::optional<std::string> normalize_startup_command(std::string_view text) {
    auto trimmed_end = utf8::trim_end(text);
    if (utf8::trim_start(trimmed_end).empty()) return std::nullopt;
    if (!text.empty() && text.front() == ' ') return std::string(trimmed_end);
    return std::string(utf8::trim_start(trimmed_end));
}

bool is_sealed_body(const std::optional<std::string>& body) { return body && is_vault_reference(*body); }

bool is_windows_host(const std::optional<std::string>& host_os) {
    return host_os && text::ascii_lower(*host_os).find("windows") != std::string::npos;
}

std::string script_command(const std::optional<std::string>& host_os) {
    return ovx_bootstrap::run_host_script(host_os);
}

ovx_bootstrap::BootstrapContext bootstrap_context(const AppState& state) {
    return {AgentContext{state.auth, state.paths, state.opencode}, state.db};
}

namespace {

rt::Task<pty::PreparedBootstrap> prepare_locally(std::weak_ptr<AppState> weak, pty::BootstrapRequest req) {
    auto state = weak.lock();
    if (!state) co_return pty::PreparedBootstrap{std::move(req.script), std::nullopt};
    ovx_bootstrap::BootstrapTarget here = ovx_bootstrap::LocalTarget{};
    auto prepared = co_await ovx_bootstrap::session_bootstrap(bootstrap_context(*state), std::move(here),
                                                              std::move(req.session_id), std::move(req.script),
                                                              std::move(req.record_id), std::move(req.record_host_id));
    co_return pty::PreparedBootstrap{std::move(prepared.script), std::move(prepared.notice)};
}

}  // namespace

void install_local_preparer(const App& app) {
    if (!app.state || !app.state->pty) return;
    std::weak_ptr<AppState> weak = app.state;
    app.state->pty->set_bootstrap_preparer(
        [weak](pty::BootstrapRequest req) { return prepare_locally(weak, std::move(req)); });
}

rt::Task<Result<bool>> command_bodies_usable(std::shared_ptr<AppState> state) {
    if (!state || !state->db) co_return fail(std::string("Database not initialized"));
    auto db = state->db;
    auto read = [db] { return vault_coverage::read_vault_coverage_file(*db); };
    auto policy = co_await rt::spawn_blocking(std::move(read));
    if (!policy) co_return fail(policy.error());
    if (!vault_coverage::commands_covered(*policy)) co_return true;
    co_return !state->vault || state->vault->not_locked_or_unset();
}

std::optional<ReadyCallback> build_ready_callback(std::uint32_t attempt, const std::string& session_id,
                                                  const SessionConfig& config, std::shared_ptr<SshService> ssh,
                                                  const App& app, BootstrapTimings timings) {
    BootstrapJob job;
    job.session_id = session_id;
    if (config.startup_command) job.startup_command = normalize_startup_command(*config.startup_command);
    if (config.bootstrap_script && !utf8::is_blank(*config.bootstrap_script))
        job.bootstrap_script = config.bootstrap_script;
    if (!job.startup_command && !job.bootstrap_script) return std::nullopt;
    job.bootstrap_record_id = config.bootstrap_record_id;
    job.bootstrap_record_host_id = config.bootstrap_record_host_id;
    job.host_os = config.host_os;
    job.attempt = attempt;
    job.timings = timings;
    auto ex = rt::executor();
    return ReadyCallback([ex, app, ssh, job = std::move(job)] {
        session_log::info(job.session_id, "shell ready — scheduling startup attempt:{} cmd_bytes:{} script_bytes:{}",
                          job.attempt, job.startup_command ? job.startup_command->size() : 0,
                          job.bootstrap_script ? job.bootstrap_script->size() : 0);
        rt::spawn(run_bootstrap(app, ssh, job), ex);
    });
}

rt::Task<void> run_remote_script(App app, std::shared_ptr<SshService> ssh, BootstrapJob job) {
    std::string script = job.bootstrap_script.value_or("");
    if (script.find(ovx_bootstrap::kOpencodeMarker) != std::string::npos)
        notice(app, job.session_id, "refreshing Orvantix credentials...");
    if (app.state) {
        ovx_bootstrap::RemoteTarget target{ssh, job.session_id, script_command(job.host_os),
                                           ovx_bootstrap::is_windows_platform(job.host_os)};
        auto prepared = co_await ovx_bootstrap::session_bootstrap(
            bootstrap_context(*app.state), std::move(target), job.session_id, std::move(script),
            job.bootstrap_record_id, job.bootstrap_record_host_id);
        if (prepared.notice) notice(app, job.session_id, *prepared.notice);
        script = std::move(prepared.script);
    }
    session_log::info(job.session_id, "bootstrap script start bytes:{}", script.size());
    notice(app, job.session_id, "preparing tmux session...");
    MirrorSink mirror(app.terminal_stream, app.handle.events, job.session_id);
    auto run = co_await exec_script_timed(ssh, job.session_id, script_command(job.host_os), script,
                                          job.timings.script_limit, mirror.as_sink());
    if (!run) {
        session_log::warn(job.session_id, "bootstrap script error error:{}", run.error());
        notice(app, job.session_id, "session bootstrap failed - attaching anyway (details in app logs)");
        co_return;
    }
    if (run->exit_status && *run->exit_status == 0) {
        session_log::info(job.session_id, "bootstrap script ok");
        co_return;
    }
    session_log::warn(job.session_id, "bootstrap script failed exit:{} tail:{}",
                      run->exit_status ? std::to_string(*run->exit_status) : "none(channel died mid-script)",
                      one_line(run->output));
    notice(app, job.session_id, "session bootstrap failed - attaching anyway (details in app logs)");
}

rt::Task<void> run_bootstrap(App app, std::shared_ptr<SshService> ssh, BootstrapJob job) {
    auto gate = co_await command_bodies_usable(app.state);
    if (!gate || !*gate) {
        emit_status_error(*app.handle.events, job.session_id, job.attempt, std::string(kCommandBodyUnavailable));
        co_return;
    }
    const bool had_script = job.bootstrap_script.has_value();
    if (had_script) co_await run_remote_script(app, ssh, job);
    if (!job.startup_command) co_return;
    if (had_script) {
        const bool windows = is_windows_host(job.host_os);
        auto key = co_await type_into(ssh, job.session_id, std::string(1, windows ? '\x1b' : '\x15'));
        (void)key;  // a lost clear-line key is not worth a word
        if (windows) co_await rt::sleep(job.timings.esc_pause);
    }
    auto typed = pty_service::to_terminal_line_endings(*job.startup_command);
    session_log::info(job.session_id, "sending startup command bytes:{}", typed.size());
    auto sent = co_await type_into(ssh, job.session_id, std::move(typed));
    if (sent)
        session_log::info(job.session_id, "startup command sent ok");
    else
        session_log::warn(job.session_id, "startup command write failed error:{}", sent.error());
}

}  // namespace orv::session_bootstrap
