#include "services/terminal/pty_service.hpp"

#include <signal.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <ranges>
#include <thread>

#include <fmt/format.h>

#include "core/utf8.hpp"
#include "core/vault_text.hpp"
#include "filelog/log.hpp"
#include "services/terminal/pty_output_loop.hpp"

extern char** environ;

namespace orv {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using EnvList = std::vector<std::pair<std::string, std::string>>;

namespace pty_service {

std::string to_terminal_line_endings(std::string_view text) {
    std::string out;
    out.reserve(text.size() + 1);
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            out.push_back('\r');
            ++i;
        } else if (c == '\n') {
            out.push_back('\r');
        } else {
            out.push_back(c);
        }
    }
    if (out.empty() || out.back() != '\r') out.push_back('\r');
    return out;
}

bool is_known_shell(std::string_view shell) {
    auto slash = shell.rfind('/');
    auto name = slash == std::string_view::npos ? shell : shell.substr(slash + 1);
    if (name.empty() || utf8::check(name).verdict != utf8::Verdict::Valid) return false;
    static constexpr std::string_view known[] = {"sh",       "zsh",        "ksh",           "csh",  "bash",
                                                 "dash",     "fish",       "tcsh",          "pwsh", "cmd.exe",
                                                 "pwsh.exe", "powershell", "powershell.exe"};
    for (auto k : known)
        if (name == k) return true;
    return name.ends_with("-zsh") || name.ends_with("-bash");
}

std::optional<fs::path> find_in_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    // An empty entry would stand for the working directory, which is not searched for these programs.
    std::string dirs;
    for (auto dir : std::views::split(std::string_view(path), ':')) {
        if (dir.empty()) continue;
        if (!dirs.empty()) dirs += ':';
        dirs.append(dir.begin(), dir.end());
    }
    if (dirs.empty()) return std::nullopt;
    auto found = platform::find_program(program, dirs);
    if (!found) return std::nullopt;
    return fs::path(*found);
}

}  // namespace pty_service

namespace {

EnvList process_env() {
    EnvList env;
    for (char** e = environ; e && *e; ++e) {
        std::string_view kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string_view::npos || eq == 0) continue;
        env.emplace_back(std::string(kv.substr(0, eq)), std::string(kv.substr(eq + 1)));
    }
    return env;
}

void set_env(EnvList& env, const std::string& name, const std::string& value) {
    for (auto& [k, v] : env)
        if (k == name) {
            v = value;
            return;
        }
    env.emplace_back(name, value);
}

bool is_dir(const std::string& p) {
    std::error_code ec;
    return !p.empty() && fs::is_directory(p, ec);
}

// A missing folder is never an error: the shell then starts in the home folder, or where this program runs.
std::optional<fs::path> resolve_cwd(const std::optional<std::string>& cwd) {
    if (cwd && is_dir(*cwd)) return fs::path(*cwd);
    const char* home = std::getenv("HOME");
    if (home && is_dir(home)) return fs::path(home);
    return std::nullopt;
}

template <typename F>
std::thread new_thread(F&& f) {
    try {
        return std::thread(std::forward<F>(f));
    } catch (const std::system_error&) {
        log::error("[PTY] failed to spawn thread");
        std::abort();
    }
}

template <typename F>
void start_thread(F&& f) {
    new_thread(std::forward<F>(f)).detach();
}

Result<int> wait_with_grace(platform::PtyChild& child, std::chrono::milliseconds grace, const std::string& id) {
    const auto until = Clock::now() + grace;
    std::chrono::milliseconds nap{2};
    for (;;) {
        auto r = child.try_wait();
        if (!r) return fail(r.error());
        if (*r) return **r;
        auto now = Clock::now();
        if (now >= until) break;
        std::this_thread::sleep_for(std::min<Clock::duration>(nap, until - now));
        nap = std::min(nap * 2, std::chrono::milliseconds(50));
    }
    log::warn("[PTY] [{}] child ignored the hang-up, killing it", id);
    if (auto s = child.signal(SIGKILL); !s) log::warn("[PTY] [{}] child kill failed error:{}", id, s.error());
    return child.wait();
}

void pty_reap_child(std::string id, pty::SharedWriter writer, std::shared_ptr<platform::PtyMaster> master,
                    std::shared_ptr<platform::PtyChild> child, std::chrono::milliseconds grace) {
    if (!child) return;
    if (auto s = child->signal(SIGHUP); !s) log::warn("[PTY] [{}] child kill failed error:{}", id, s.error());
    writer.reset();
    auto hangup = master ? master->hangup() : nullptr;
    master.reset();
    auto status = wait_with_grace(*child, grace, id);
    if (status)
        log::info("[PTY] [{}] child reaped status:{}", id, platform::wait_status_text(*status));
    else
        log::warn("[PTY] [{}] child wait failed error:{}", id, status.error());
    // Leftover processes may still hold the terminal open: its reader ends with what is already buffered.
    if (hangup) hangup->fire();
}

// The work that ends the child of a record already out of the table and lets go of its handles.
auto reaper(PtySession session, std::string id, std::chrono::milliseconds grace) {
    return [s = std::move(session), id = std::move(id), grace]() mutable {
        pty_reap_child(std::move(id), std::move(s.writer), std::move(s.master), std::move(s.child), grace);
    };
}

void end_child_now(platform::PtyChild& child) {
    [[maybe_unused]] auto s = child.signal(SIGKILL);
    [[maybe_unused]] auto w = child.wait();
}

}  // namespace

// The service goes away with its program: children still running are ended here and now, without reaper
// threads that would outlive it.
PtyService::~PtyService() {
    for (auto& [id, s] : sessions_)
        if (s.child) end_child_now(*s.child);
}

Result<PtySession> PtyService::start_child(const PtySpawnRequest& req, std::unique_ptr<platform::PtyReader>& reader) {
    const auto& id = req.session_id;
    std::string shell = req.shell ? *req.shell : platform::default_shell();
    bool known = !req.shell || pty_service::is_known_shell(*req.shell);
    log::info("[PTY] [{}] spawning shell:{} cols:{} rows:{} known_shell:{}", id, shell, req.cols, req.rows, known);

    auto master = platform::PtyMaster::open({req.rows, req.cols});
    if (!master) return fail("Failed to open PTY: " + master.error());

    platform::PtyCommand cmd;
    cmd.program = shell;
    cmd.env = process_env();
    set_env(cmd.env, "TERM", "xterm-256color");
    set_env(cmd.env, "COLORTERM", "truecolor");
    set_env(cmd.env, "TERM_PROGRAM", "OrvTerminal");
    set_env(cmd.env, "TERM_PROGRAM_VERSION", ORV_VERSION);
    if (req.cwd && !req.cwd->empty()) log::info("[PTY] [{}] cwd set to: {}", id, *req.cwd);
    cmd.cwd = resolve_cwd(req.cwd);
    if (req.extra_env) {
        for (const auto& [k, v] : *req.extra_env) set_env(cmd.env, k, v);
        log::info("[PTY] [{}] applied extra_env keys:{}", id, req.extra_env->size());
    }
    if (req.args && !req.args->empty()) {
        if (!known) {
            cmd.args = *req.args;
            log::info("[PTY] [{}] appended args count:{}", id, req.args->size());
        } else {
            log::warn("[PTY] [{}] dropped cli args on shell spawn count:{}", id, req.args->size());
        }
    }

    auto child = (*master)->spawn(cmd);
    if (!child) return fail("Failed to spawn shell: " + child.error());
    auto pid = (*child)->pid();
    (*master)->release_child_side();
    auto writer = (*master)->take_writer();
    if (!writer) {
        end_child_now(**child);
        return fail("Failed to get PTY writer: " + writer.error());
    }
    auto cloned = (*master)->clone_reader();
    if (!cloned) {
        end_child_now(**child);
        return fail("Failed to clone PTY reader: " + cloned.error());
    }
    reader = std::move(*cloned);
    return PtySession{pid, std::make_shared<pty::LockedWriter>(std::move(*writer)),
                      std::shared_ptr<platform::PtyMaster>(std::move(*master)),
                      std::shared_ptr<platform::PtyChild>(std::move(*child))};
}

void PtyService::install(const std::string& id, PtySession session, std::shared_ptr<pty::SessionOutput> out) {
    std::optional<PtySession> replaced;
    std::shared_ptr<pty::SessionOutput> older;
    {
        std::lock_guard l(m_);
        auto [it, inserted] = sessions_.try_emplace(id);
        if (!inserted) replaced = std::move(it->second);
        it->second = std::move(session);
        older = outputs_[id].lock();
        outputs_[id] = out;
        std::erase_if(outputs_, [](const auto& kv) { return kv.second.expired(); });
    }
    // Nothing the older session still has in flight may appear under the id from here on.
    if (older) older->supersede();
    if (replaced) {
        log::info("[PTY] [{}] replacing live session, ending its child", id);
        terminate_child(std::move(*replaced), id);
    }
}

Status PtyService::spawn(const pty::TerminalContext& ctx, PtySpawnRequest req) {
    if (req.startup_command && is_vault_reference(*req.startup_command))
        return fail(std::string(kCommandBodyUnavailable));
    if (req.bootstrap_script && is_vault_reference(*req.bootstrap_script))
        return fail(std::string(kCommandBodyUnavailable));
    const std::string id = req.session_id;

    std::unique_ptr<platform::PtyReader> reader;
    auto session = start_child(req, reader);
    if (!session) return fail(session.error());

    log::info("[PTY] [{}] child_pid:{}", id, session->child_pid ? std::to_string(*session->child_pid) : "?");

    auto writer = session->writer;
    auto out = std::make_shared<pty::SessionOutput>(ctx, id);
    install(id, std::move(*session), out);

    std::optional<pty::StartupCommand> startup;
    if (req.startup_command && !utf8::is_blank(*req.startup_command))
        startup = pty::StartupCommand{
            std::make_shared<const std::string>(pty_service::to_terminal_line_endings(*req.startup_command))};

    bool bootstrap = req.bootstrap_script && !utf8::is_blank(*req.bootstrap_script);
    if (bootstrap) {
        pty::BootstrapThreadArgs args{
            out,     writer,     *req.bootstrap_script, req.bootstrap_record_id, req.bootstrap_record_host_id,
            startup, preparer(), timings_.bootstrap};
        start_thread([args = std::move(args)]() mutable { pty::pty_bootstrap_thread(std::move(args)); });
    } else if (startup) {
        start_thread([writer, id, cmd = *startup, delay = timings_.startup_delay] {
            pty::pty_startup_command_thread(writer, id, cmd, delay);
        });
    }

    // The output goes through the one loop of all local terminals: a tab costs no thread of its own.
    auto gate = flow_register(ctx.flow, id);
    pty::ReaderSession output{std::move(reader), out, gate, writer, bootstrap ? std::nullopt : startup};
    if (!pty::OutputLoop::shared().add(std::move(output))) {
        log::error("[PTY] [{}] output loop unavailable, no output will show", id);
        flow_unregister(ctx.flow, id, gate);
        out->exit(-1);
    }
    log::info("[PTY] [{}] spawned", id);
    return {};
}

Status PtyService::write(const std::string& session_id, std::string_view bytes) {
    if (is_written_vault_reference(bytes)) return fail(std::string(kCommandBodyUnavailable));
    pty::SharedWriter writer;
    {
        std::lock_guard l(m_);
        auto it = sessions_.find(session_id);
        if (it == sessions_.end()) return fail(fmt::format("No PTY session found session_id:{}", session_id));
        writer = it->second.writer;
    }
    log::info("[PTY] Write session_id:{} bytes:{}", session_id, bytes.size());
    std::lock_guard l(writer->m);
    if (auto w = writer->writer->write_all(bytes); !w) return fail("PTY write error: " + w.error());
    if (auto f = writer->writer->flush(); !f) return fail("PTY flush error: " + f.error());
    log::info("[PTY] [{}] write ok", session_id);
    return {};
}

Status PtyService::resize(const std::string& session_id, std::uint16_t cols, std::uint16_t rows) {
    std::lock_guard l(m_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return fail(fmt::format("No PTY session found session_id:{}", session_id));
    if (auto r = it->second.master->resize({rows, cols}); !r) return fail("PTY resize error: " + r.error());
    log::info("[PTY] [{}] resized cols:{} rows:{}", session_id, cols, rows);
    return {};
}

Status PtyService::kill(const std::string& session_id) {
    std::optional<PtySession> removed;
    {
        std::lock_guard l(m_);
        auto it = sessions_.find(session_id);
        if (it != sessions_.end()) {
            removed = std::move(it->second);
            sessions_.erase(it);
        }
    }
    if (!removed) return fail(fmt::format("No PTY session found session_id:{}", session_id));
    terminate_child(std::move(*removed), session_id);
    return {};
}

void PtyService::terminate_child(PtySession session, const std::string& session_id) {
    start_thread(reaper(std::move(session), session_id, timings_.reap_grace));
    log::info("[PTY] [{}] termination requested", session_id);
}

std::optional<std::uint32_t> PtyService::child_pid_of(const std::string& session_id) const {
    std::lock_guard l(m_);
    auto it = sessions_.find(session_id);
    if (it == sessions_.end()) return std::nullopt;
    return it->second.child_pid;
}

std::size_t PtyService::terminate_all() {
    std::map<std::string, PtySession> all;
    {
        std::lock_guard l(m_);
        all.swap(sessions_);
    }
    // One reaper per terminal, so that a child that ignores its hang-up holds up the others by no more than
    // the one grace period. The reapers started are joined however the loop ends: a joinable thread left to
    // its destructor would end the program.
    std::vector<std::thread> reapers;
    struct JoinAll {
        std::vector<std::thread>& threads;
        ~JoinAll() {
            for (auto& t : threads)
                if (t.joinable()) t.join();
        }
    } join_all{reapers};
    reapers.reserve(all.size());
    for (auto& [id, s] : all) {
        auto task = [&] {
            auto r = reaper(std::move(s), id, timings_.reap_grace);
            return std::make_shared<decltype(r)>(std::move(r));
        }();
        try {
            reapers.emplace_back([task] { (*task)(); });
        } catch (const std::system_error&) {
            // No thread for this one: it is reaped here, since the call waits for every child anyway.
            log::error("[PTY] failed to spawn thread");
            (*task)();
        }
        log::info("[PTY] [{}] termination requested", id);
    }
    return all.size();
}

std::size_t PtyService::session_count() const {
    std::lock_guard l(m_);
    return sessions_.size();
}

void PtyService::set_bootstrap_preparer(pty::BootstrapPreparer preparer) {
    std::lock_guard l(preparer_m_);
    preparer_ = std::move(preparer);
}

pty::BootstrapPreparer PtyService::preparer() const {
    std::lock_guard l(preparer_m_);
    return preparer_;
}

}  // namespace orv
