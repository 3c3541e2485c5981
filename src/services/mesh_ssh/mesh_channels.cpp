// The channels of a mesh SSH connection: the processes of shells and commands, and direct-tcpip forwards.
#include <dirent.h>
#include <netdb.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>

#include "filelog/log.hpp"
#include "services/mesh_ssh/connection_impl.hpp"

extern char** environ;

namespace orv::mesh_ssh {

using log::Level;

std::uint32_t exit_status_of(int wait_status) {
    if (WIFEXITED(wait_status)) return static_cast<std::uint32_t>(WEXITSTATUS(wait_status));
    if (WIFSIGNALED(wait_status)) return 128u + static_cast<std::uint32_t>(WTERMSIG(wait_status));
    return kKilledExitStatus;
}

namespace {

// The session id of a process, from /proc/<pid>/stat (after the command name in parentheses).
std::optional<pid_t> session_of(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string line;
    if (!std::getline(in, line)) return std::nullopt;
    auto close = line.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(line.substr(close + 2));
    std::string state;
    long ppid = 0, pgrp = 0, sid = 0;
    if (!(rest >> state >> ppid >> pgrp >> sid)) return std::nullopt;
    return static_cast<pid_t>(sid);
}

}  // namespace

void kill_child_tree(pid_t pid) {
    if (pid <= 0) return;
    ::kill(-pid, SIGKILL);
    // Jobs of a shell sit in process groups of their own, in the shell's session.
    DIR* d = ::opendir("/proc");
    if (!d) return;
    while (auto* e = ::readdir(d)) {
        std::string name = e->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        if (session_of(name) == pid) ::kill(static_cast<pid_t>(std::stol(name)), SIGKILL);
    }
    ::closedir(d);
}

namespace {

Env command_env(const Env& pairs, const std::optional<std::string>& term) {
    Env env;
    auto set = [&env](const std::string& k, const std::string& v) {
        for (auto& [name, value] : env)
            if (name == k) {
                value = v;
                return;
            }
        env.emplace_back(k, v);
    };
    for (char** e = environ; e && *e; ++e) {
        std::string_view entry(*e);
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        set(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
    }
    if (term) set("TERM", *term);
    for (const auto& [k, v] : pairs) set(k, v);
    return env;
}

std::optional<std::filesystem::path> home_of(const Env& env) {
    for (const auto& [k, v] : env)
        if (k == "HOME") {
            std::error_code ec;
            if (!v.empty() && std::filesystem::is_directory(v, ec)) return std::filesystem::path(v);
        }
    return std::nullopt;
}

UniqueFd pidfd_of(const platform::PtyChild& child) {
    auto pid = child.pid();
    if (!pid) return {};
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(*pid), 0)));
}

pid_t pid_of(const Channel& c) { return c.child && c.child->pid() ? static_cast<pid_t>(*c.child->pid()) : -1; }

bool is_shell(const Channel& c) { return c.target == "shell"; }

std::uint64_t ms_since(Clock::time_point start) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count());
}

// The size of a pseudo terminal, through a descriptor of its controlling side.
class PtySizeOf : public SizedTerminal {
public:
    explicit PtySizeOf(int fd) : fd_(fd) {}
    Result<TerminalSize> size() override {
        winsize ws{};
        if (::ioctl(fd_, TIOCGWINSZ, &ws) != 0) return fail(last_os_error());
        return TerminalSize{ws.ws_row, ws.ws_col, ws.ws_xpixel, ws.ws_ypixel};
    }
    Status resize(const TerminalSize& s) override {
        winsize ws{s.rows, s.cols, s.pixel_width, s.pixel_height};
        if (::ioctl(fd_, TIOCSWINSZ, &ws) != 0) return fail(last_os_error());
        return {};
    }

private:
    int fd_;
};

void resolve_and_connect(const std::shared_ptr<ConnectJob>& job, std::string host, int port,
                         std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    std::string error;
    UniqueFd connected;
    bool timed_out = false;
    int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found);
    if (rc != 0) error = ::gai_strerror(rc);
    for (auto* a = found; a && !connected; a = a->ai_next) {
        UniqueFd fd(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
        if (!fd) continue;
        if (::connect(fd.get(), a->ai_addr, a->ai_addrlen) != 0 && errno != EINPROGRESS) {
            error = last_os_error();
            continue;
        }
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd p{fd.get(), POLLOUT, 0};
        if (left <= 0 || ::poll(&p, 1, static_cast<int>(left)) <= 0) {
            timed_out = true;
            break;
        }
        int soerr = 0;
        socklen_t len = sizeof soerr;
        ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
        if (soerr != 0) {
            error = os_error_text(soerr);
            continue;
        }
        connected = std::move(fd);
    }
    if (found) ::freeaddrinfo(found);
    if (!connected && Clock::now() >= deadline) timed_out = true;
    std::shared_ptr<ConnectionControl> wake;
    {
        std::lock_guard l(job->m);
        job->done = true;
        job->timed_out = !connected && timed_out;
        job->error = error.empty() ? "no address" : error;
        if (!job->abandoned) job->fd = std::move(connected);
        wake = job->wake.lock();
    }
    if (wake) wake->wake();
}

}  // namespace

bool Connection::start_process(Channel& c, const std::string& command, bool shell) {
    c.kind = Channel::Kind::Idle;  // from here on the channel is no longer parked
    c.target = shell ? "shell" : "exec";
    auto pty = std::move(c.pty_request);
    auto env = command_env(c.env, pty ? std::optional<std::string>(pty->term) : std::nullopt);
    c.env.clear();
    platform::PtyCommand cmd;
    cmd.program = platform::default_shell();
    if (!shell) cmd.args = {"-c", command};
    cmd.cwd = home_of(env);
    cmd.env = std::move(env);
    const char* prefix = shell ? "" : "exec ";
    if (pty) {
        auto master = platform::PtyMaster::open({pty->rows, pty->cols});
        if (!master) {
            log::at(Level::Error, kServerTarget, "[MeshSSH] {}openpty failed err:{}", prefix, master.error());
            return false;
        }
        auto child = (*master)->spawn(cmd);
        if (!child) {
            log::at(Level::Error, kServerTarget, "[MeshSSH] {} failed err:{}", shell ? "spawn shell" : "exec spawn",
                    child.error());
            return false;
        }
        (*master)->release_child_side();
        c.child = std::move(*child);
        auto writer = (*master)->take_writer();
        if (!writer) {
            log::at(Level::Error, kServerTarget, "[MeshSSH] {}take_writer failed err:{}", prefix, writer.error());
            kill_child_tree(pid_of(c));
            c.kind = Channel::Kind::Idle;
            return false;
        }
        auto reader = (*master)->clone_reader();
        if (!reader) {
            log::at(Level::Error, kServerTarget, "[MeshSSH] {}clone_reader failed err:{}", prefix, reader.error());
            kill_child_tree(pid_of(c));
            return false;
        }
        c.writer = std::move(*writer);
        c.reader = std::move(*reader);
        c.master = std::move(*master);
        c.out.fd = c.reader->fd();
        c.kind = Channel::Kind::Pty;
        c.started = Clock::now();
        if (settings().pty_stall_recovery) c.next_stall_check = c.started + std::chrono::milliseconds(100);
    } else {
        auto piped = platform::spawn_piped(cmd);
        if (!piped) {
            log::at(Level::Error, kServerTarget, "[MeshSSH] exec spawn failed err:{}", piped.error());
            return false;
        }
        c.child = std::move(piped->child);
        c.stdin_fd = std::move(piped->stdin_fd);
        c.stdout_fd = std::move(piped->stdout_fd);
        c.stderr_fd = std::move(piped->stderr_fd);
        c.out.fd = c.stdout_fd.get();
        c.err.fd = c.stderr_fd.get();
        c.err.is_stderr = true;
        c.kind = Channel::Kind::Pipe;
    }
    c.pidfd = pidfd_of(*c.child);
    return true;
}

void Connection::start_direct_tcpip(ssh_channel ch, const std::string& host, int port) {
    auto& c = add_channel(ch, Channel::Kind::Tcp);
    c.target = host + ":" + std::to_string(port);
    c.job = std::make_shared<ConnectJob>();
    c.job->wake = control_;
    auto job = c.job;
    auto shared = shared_;
    auto limit = settings().connect_timeout;
    shared->threads().add();
    std::thread([job, host, port, limit, shared] {
        resolve_and_connect(job, host, port, limit);
        shared->threads().done();
    }).detach();
}

void Connection::read_held_back(Channel& c) {
    char buf[65536];
    while (c.held_back && c.in.size() < settings().input_queue_limit) {
        auto want = std::min<std::size_t>(sizeof buf, settings().input_queue_limit - c.in.size());
        int n = ssh_channel_read_nonblocking(c.ch, buf, static_cast<std::uint32_t>(want), 0);
        if (n <= 0) {
            c.held_back = false;
            break;
        }
        c.in.append(buf, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < want) c.held_back = false;
    }
}

bool Connection::pump_out(Channel& c, OutStream& s) {
    bool progress = false;
    std::string buf;  // only for a stream read from a descriptor
    for (int round = 0; round < 64; ++round) {
        auto window = ssh_channel_window_size(c.ch);
        if (s.pending.empty()) {
            if (s.eof || s.fd < 0 || window == 0) break;
            if (buf.empty()) buf.resize(settings().output_read_size);
            auto n = ::read(s.fd, buf.data(), buf.size());
            if (n > 0) {
                s.pending.append(buf.data(), static_cast<std::size_t>(n));
            } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
                s.eof = true;  // the end of the output (a terminal reports it as EIO)
                progress = true;
                break;
            } else {
                break;
            }
        }
        if (window == 0) break;
        // Never more than the window: a longer write would wait inside the library for the peer.
        auto len = static_cast<std::uint32_t>(std::min<std::size_t>(s.pending.size(), window));
        int w = s.is_stderr ? ssh_channel_write_stderr(c.ch, s.pending.front(), len)
                            : ssh_channel_write(c.ch, s.pending.front(), len);
        if (w < 0) {
            s.pending.clear();
            s.eof = true;
            break;
        }
        if (w == 0) break;
        if (c.kind == Channel::Kind::Tcp) c.s2c += static_cast<std::uint64_t>(w);
        if (c.kind == Channel::Kind::Pty) c.last_output_ms = ms_since(c.started);
        s.pending.consume(static_cast<std::size_t>(w));
        progress = true;
    }
    return progress;
}

bool Connection::pump_in(Channel& c, int fd) {
    bool progress = false;
    if (c.held_back) read_held_back(c);
    while (!c.in.empty() && !c.input_closed) {
        auto n = c.kind == Channel::Kind::Tcp ? ::send(fd, c.in.front(), c.in.size(), MSG_NOSIGNAL)
                                              : ::write(fd, c.in.front(), c.in.size());
        if (n > 0) {
            if (c.kind == Channel::Kind::Tcp) c.c2s += static_cast<std::uint64_t>(n);
            if (c.kind == Channel::Kind::Pty) c.last_input_ms = ms_since(c.started);
            c.in.consume(static_cast<std::size_t>(n));
            progress = true;
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) break;
        // The reader is gone: later input is dropped.
        c.in.clear();
        c.input_closed = true;
        progress = true;
    }
    return progress;
}

void Connection::note_child_exit(Channel& c) {
    if (!c.child || c.wait_status) return;
    auto st = c.child->try_wait();
    if (st && *st) c.wait_status = **st;
}

void Connection::log_session_closed(const Channel& c, const char* reason) const {
    if (c.kind == Channel::Kind::Pty)
        log::at(Level::Info, kServerTarget, "[MeshSSH] session closed channel:{} kind:pty reason:{} master_fd:{}", c.id,
                reason, c.out.fd >= 0 ? std::to_string(c.out.fd) : "?");
    else if (c.kind == Channel::Kind::Pipe)
        log::at(Level::Info, kServerTarget, "[MeshSSH] session closed channel:{} kind:pipe reason:{}", c.id, reason);
}

void Connection::finish(Channel& c, std::optional<std::uint32_t> status, const char* reason) {
    if (status && !c.peer_closed) ssh_channel_request_send_exit_status(c.ch, static_cast<int>(*status));
    ssh_channel_close(c.ch);
    if (reason) log_session_closed(c, reason);
    c.finished = true;
}

bool Connection::pump_process(Channel& c) {
    bool progress = false;
    int in_fd = c.kind == Channel::Kind::Pty ? (c.writer ? c.writer->fd() : -1) : c.stdin_fd.get();
    if (in_fd >= 0) progress |= pump_in(c, in_fd);
    if (c.kind == Channel::Kind::Pipe && c.stdin_fd &&
        (c.input_closed || (c.peer_eof && c.in.empty() && !c.held_back))) {
        c.stdin_fd.reset();  // the command sees the end of its input
        c.input_closed = true;
    }
    progress |= pump_out(c, c.out);
    if (c.kind == Channel::Kind::Pipe) progress |= pump_out(c, c.err);
    note_child_exit(c);
    auto now = Clock::now();
    const auto& s = settings();
    if (c.kind == Channel::Kind::Pty) watch_stall(c, now);
    if (c.kind == Channel::Kind::Pipe) {
        if (c.wait_status && c.out.eof && c.err.eof && c.out.pending.empty() && c.err.pending.empty()) {
            finish(c, exit_status_of(*c.wait_status), "child-exit");
            progress = true;
        }
        return progress;
    }
    if (c.wait_status) {
        // The shell ended: what its terminal still holds goes out, for a short while at most (a background
        // job may keep the terminal open for ever).
        if (!c.drain_until) c.drain_until = now + s.pty_drain_limit;
        if ((c.out.eof && c.out.pending.empty()) || now >= *c.drain_until) {
            finish(c, exit_status_of(*c.wait_status), "child-exit");
            progress = true;
        }
    } else if (c.out.eof) {
        if (!c.kill_at) c.kill_at = now + s.reap_pause * s.reap_tries;
        if (now >= *c.kill_at) {
            log::at(Level::Info, kServerTarget, "[MeshSSH] {} forwarder ended with child alive — killed channel:{}",
                    is_shell(c) ? "shell" : "exec-pty", c.id);
            kill_child_tree(pid_of(c));
            if (auto st = c.child->wait()) c.wait_status = *st;
            finish(c, kKilledExitStatus, "killed");
            progress = true;
        }
    }
    return progress;
}

bool Connection::pump_tcp(Channel& c) {
    if (c.job) {
        std::unique_lock l(c.job->m);
        // Input and its end that come before the target answered wait for it (a client's piped input often
        // ends before the connect does).
        if (!c.job->done) return false;
        if (!c.job->fd) {
            if (c.job->timed_out)
                log::at(Level::Warn, kServerTarget, "[MeshSSH] direct-tcpip connect timed out target:{}", c.target);
            else
                log::at(Level::Warn, kServerTarget, "[MeshSSH] direct-tcpip connect failed target:{} error:{}",
                        c.target, c.job->error);
            l.unlock();
            c.job.reset();
            finish(c, std::nullopt, nullptr);
            return true;
        }
        c.tcp = std::move(c.job->fd);
        l.unlock();
        c.job.reset();
        c.out.fd = c.tcp.get();
    }
    bool progress = false;
    if (!c.tcp_write_shut) progress |= pump_in(c, c.tcp.get());
    if (c.input_closed && !c.tcp_write_shut) {
        log::at(Level::Debug, kServerTarget, "[MeshSSH] direct-tcpip bridge ended target:{} error:{}", c.target,
                "write to the target failed");
        finish(c, std::nullopt, nullptr);
        return true;
    }
    if (!c.tcp_write_shut && c.peer_eof && c.in.empty() && !c.held_back) {
        ::shutdown(c.tcp.get(), SHUT_WR);
        c.tcp_write_shut = true;
        progress = true;
    }
    progress |= pump_out(c, c.out);
    if (c.out.eof && c.out.pending.empty() && !c.sent_eof) {
        ssh_channel_send_eof(c.ch);
        c.sent_eof = true;
        progress = true;
    }
    if (c.sent_eof && c.tcp_write_shut) {
        log::at(Level::Debug, kServerTarget, "[MeshSSH] direct-tcpip closed target:{} c2s_bytes:{} s2c_bytes:{}",
                c.target, c.c2s, c.s2c);
        finish(c, std::nullopt, nullptr);
        progress = true;
    }
    return progress;
}

bool Connection::pump_sftp(Channel& c) {
    bool progress = false;
    // Requests are served while the replies before them are on their way; a peer that stops reading stops
    // the serving, and the SSH window then holds its further requests back.
    while (c.out.pending.size() < (1u << 20) && (!c.in.empty() || c.held_back)) {
        if (c.held_back) read_held_back(c);
        std::string replies;
        if (!c.sftp->feed(std::string_view(c.in.front(), c.in.size()), replies)) {
            finish(c, std::nullopt, nullptr);
            return true;
        }
        c.in.clear();
        if (!replies.empty()) c.out.pending.append(replies.data(), replies.size());
        progress = true;
    }
    progress |= pump_out(c, c.out);
    if (c.peer_eof && c.in.empty() && !c.held_back && c.out.pending.empty()) {
        // The service ended as a server's SFTP process would: with status 0, which scp waits for.
        finish(c, 0, nullptr);
        progress = true;
    }
    return progress;
}

bool Connection::pump(Channel& c) {
    if (c.finished) return false;
    if (c.peer_closed) {
        end_by_peer(c);
        return true;
    }
    switch (c.kind) {
        case Channel::Kind::Pty:
        case Channel::Kind::Pipe:
            return pump_process(c);
        case Channel::Kind::Tcp:
            return pump_tcp(c);
        case Channel::Kind::Sftp:
            return pump_sftp(c);
        default:
            return false;
    }
}

void Connection::end_by_peer(Channel& c) {
    auto now = Clock::now();
    if (c.kind == Channel::Kind::Parked) {
        log::at(Level::Debug, kServerTarget, "[MeshSSH] channel_close dropped parked channel:{}", c.id);
    } else if (c.kind == Channel::Kind::Pty || c.kind == Channel::Kind::Pipe) {
        log_session_closed(c, "channel-close");
        note_child_exit(c);
        if (!c.wait_status && c.kind == Channel::Kind::Pty) {
            log::at(Level::Info, kServerTarget, "[MeshSSH] bridge dropped with {} running — reaping channel:{}",
                    is_shell(c) ? "shell" : "exec-pty child", c.id);
            c.kill_at = now + settings().reap_pause * settings().reap_tries;
        } else if (!c.wait_status) {
            log::at(Level::Info, kServerTarget, "[MeshSSH] bridge dropped with exec child running — killing channel:{}",
                    c.id);
            c.kill_at = now;
        }
    } else if (c.kind == Channel::Kind::Tcp && c.job) {
        std::lock_guard l(c.job->m);
        c.job->abandoned = true;
    }
    ssh_channel_close(c.ch);  // the answer to the peer's close
    c.finished = true;
}

void Connection::poll_set(Channel& c, std::vector<pollfd>& fds) const {
    if (c.finished) return;
    auto window = c.ch ? ssh_channel_window_size(c.ch) : 0;
    auto want_out = [&](const OutStream& s) {
        if (s.fd >= 0 && !s.eof && s.pending.empty() && window > 0) fds.push_back({s.fd, POLLIN, 0});
    };
    want_out(c.out);
    want_out(c.err);
    int in_fd = c.kind == Channel::Kind::Pty    ? (c.writer ? c.writer->fd() : -1)
                : c.kind == Channel::Kind::Pipe ? c.stdin_fd.get()
                                                : c.tcp.get();
    if (in_fd >= 0 && !c.in.empty() && !c.input_closed) fds.push_back({in_fd, POLLOUT, 0});
    if (c.pidfd && !c.wait_status) fds.push_back({c.pidfd.get(), POLLIN, 0});
}

void Connection::watch_stall(Channel& c, Clock::time_point now) {
    if (!c.next_stall_check || now < *c.next_stall_check || c.out.fd < 0) return;
    PtySizeOf terminal(c.out.fd);
    c.stall.check(terminal, ms_since(c.started), c.last_input_ms, c.last_output_ms);
    c.next_stall_check = now + std::chrono::milliseconds(StallRecovery::kCheckEveryMs);
}

std::optional<Clock::time_point> Connection::next_deadline(const Channel& c) const {
    std::optional<Clock::time_point> d = c.next_stall_check;
    for (const auto& t : {c.drain_until, c.kill_at})
        if (t) d = d ? std::min(*d, *t) : t;
    return d;
}

namespace {

// One step of ending a child that outlived its channel; true once it is gone.
bool reap_step(Channel& c, Clock::time_point now) {
    if (!c.child) return true;
    if (!c.wait_status) {
        auto st = c.child->try_wait();
        if (st && *st) c.wait_status = **st;
    }
    if (!c.wait_status) {
        if (!c.kill_at || now < *c.kill_at) return false;
        if (c.kind == Channel::Kind::Pty)
            log::at(Level::Info, kServerTarget, "[MeshSSH] {} forwarder ended with child alive — killed channel:{}",
                    is_shell(c) ? "shell" : "exec-pty", c.id);
        kill_child_tree(pid_of(c));
        if (auto st = c.child->wait()) c.wait_status = *st;
        return true;
    }
    // The shell's own process ended; whatever it left in its session goes with the terminal.
    if (c.kind == Channel::Kind::Pty) kill_child_tree(pid_of(c));
    return true;
}

// The terminal and pipes go first: a shell then sees its hangup and may end by itself.
void drop_io(Channel& c) {
    c.reader.reset();
    c.writer.reset();
    c.master.reset();
    c.out.fd = -1;
    c.err.fd = -1;
    c.stdin_fd.reset();
    c.stdout_fd.reset();
    c.stderr_fd.reset();
    c.tcp.reset();
}

}  // namespace

void Connection::sweep() {
    auto now = Clock::now();
    for (auto it = channels_.begin(); it != channels_.end();) {
        auto& c = *it->second;
        if (!c.finished) {
            ++it;
            continue;
        }
        ssh_remove_channel_callbacks(c.ch, &c.callbacks);
        ssh_channel_free(c.ch);
        c.ch = nullptr;
        drop_io(c);
        auto owned = std::move(it->second);
        it = channels_.erase(it);
        if (!reap_step(*owned, now)) ending_.push_back(std::move(owned));
    }
    std::erase_if(ending_, [now](auto& c) { return reap_step(*c, now); });
}

void Connection::release_processes() {
    auto now = Clock::now();
    for (auto& c : ending_) {
        drop_io(*c);
        if (!c->kill_at) {
            if (c->kind == Channel::Kind::Pty) {
                log::at(Level::Info, kServerTarget, "[MeshSSH] bridge dropped with {} running — reaping channel:{}",
                        is_shell(*c) ? "shell" : "exec-pty child", c->id);
                c->kill_at = now + settings().reap_pause * settings().reap_tries;
            } else {
                log::at(Level::Info, kServerTarget,
                        "[MeshSSH] bridge dropped with exec child running — killing channel:{}", c->id);
                c->kill_at = now;
            }
        }
    }
    while (!ending_.empty()) {
        std::erase_if(ending_, [](auto& c) { return reap_step(*c, Clock::now()); });
        if (!ending_.empty()) std::this_thread::sleep_for(settings().reap_pause);
    }
}

}  // namespace orv::mesh_ssh
