#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "filelog/log.hpp"
#include "platform/sigpipe.hpp"
#include "services/mesh_ssh/connection_impl.hpp"

namespace orv::mesh_ssh {

using log::Level;

namespace {

Connection& self(void* user) { return *static_cast<Connection*>(user); }
Channel& chan(void* user) { return *static_cast<Channel*>(user); }

int cb_auth_none(ssh_session, const char* user, void* u) { return self(u).on_auth_none(user); }
int cb_auth_password(ssh_session, const char* user, const char*, void* u) { return self(u).on_auth_password(user); }
int cb_auth_pubkey(ssh_session, const char* user, ssh_key key, char state, void* u) {
    return self(u).on_auth_pubkey(user, key, state);
}
ssh_channel cb_open_session(ssh_session, void* u) { return self(u).on_open_session(); }
int cb_message(ssh_session, ssh_message msg, void* u) { return self(u).on_message(msg); }
void cb_global_request(ssh_session, ssh_message msg, void* u) { self(u).on_global_request(msg); }

int cb_data(ssh_session, ssh_channel, void* data, std::uint32_t len, int is_stderr, void* u) {
    return chan(u).conn->on_data(chan(u), data, len, is_stderr);
}
void cb_eof(ssh_session, ssh_channel, void* u) { chan(u).conn->on_eof(chan(u)); }
void cb_close(ssh_session, ssh_channel, void* u) { chan(u).conn->on_close(chan(u)); }
int cb_pty(ssh_session, ssh_channel, const char* term, int w, int h, int, int, void* u) {
    return chan(u).conn->on_pty_request(chan(u), term, w, h);
}
int cb_window(ssh_session, ssh_channel, int w, int h, int, int, void* u) {
    return chan(u).conn->on_window_change(chan(u), w, h);
}
int cb_env(ssh_session, ssh_channel, const char* name, const char* value, void* u) {
    return chan(u).conn->on_env(chan(u), name, value);
}
int cb_shell(ssh_session, ssh_channel, void* u) { return chan(u).conn->on_shell(chan(u)); }
int cb_exec(ssh_session, ssh_channel, const char* command, void* u) { return chan(u).conn->on_exec(chan(u), command); }
int cb_subsystem(ssh_session, ssh_channel, const char* name, void* u) {
    return chan(u).conn->on_subsystem(chan(u), name);
}

const char* global_request_name(int subtype) {
    switch (subtype) {
        case SSH_GLOBAL_REQUEST_TCPIP_FORWARD:
            return "tcpip-forward";
        case SSH_GLOBAL_REQUEST_CANCEL_TCPIP_FORWARD:
            return "cancel-tcpip-forward";
        case SSH_GLOBAL_REQUEST_KEEPALIVE:
            return "keepalive@openssh.com";
        default:
            return "?";
    }
}

std::uint16_t saturate(int v) { return static_cast<std::uint16_t>(std::clamp(v, 0, 65535)); }

bool is_certificate(ssh_key key) {
    const char* name = ssh_key_type_to_char(ssh_key_type(key));
    return name && std::strstr(name, "-cert-v01@openssh.com") != nullptr;
}

std::optional<Fingerprint> fingerprint_of_key(ssh_key key) {
    unsigned char* hash = nullptr;
    std::size_t len = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &len) != SSH_OK || len != 32) {
        if (hash) ssh_clean_pubkey_hash(&hash);
        return std::nullopt;
    }
    Fingerprint fp;
    std::memcpy(fp.digest.data(), hash, 32);
    ssh_clean_pubkey_hash(&hash);
    return fp;
}

void library_log(int, const char*, const char* line, void* user) {
    if (user && line) static_cast<Connection*>(user)->on_library_log(line);
}

// libssh 0.10 drops a publickey request whose signature does not verify: no callback, no answer. The answer
// it gives any refused request goes out through its default reply, which for an authentication request
// reads nothing but the session and the request's kind, the two leading members of its message record.
static_assert(LIBSSH_VERSION_INT >= SSH_VERSION_INT(0, 10, 0) && LIBSSH_VERSION_INT < SSH_VERSION_INT(0, 11, 0),
              "check the leading members of libssh's message record before moving to another version");
void send_auth_failure(ssh_session s) {
    struct AuthRequestHead {
        ssh_session session;
        int type;
    } head{s, SSH_REQUEST_AUTH};
    ssh_message_reply_default(reinterpret_cast<ssh_message>(&head));
}

void set_timeout(ssh_session s, std::chrono::milliseconds t) {
    long secs = static_cast<long>(t.count() / 1000);
    long usecs = static_cast<long>((t.count() % 1000) * 1000);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &secs);
    ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usecs);
}

}  // namespace

void ByteQueue::consume(std::size_t n) {
    off_ += n;
    if (off_ >= data_.size()) clear();
    // Keep the buffer from growing without end while it is being drained.
    else if (off_ > (1u << 20) && off_ * 2 > data_.size()) {
        data_.erase(0, off_);
        off_ = 0;
    }
}

void start_connection_thread(ConnectionStart start) {
    auto shared = start.shared;
    shared->threads().add();
    std::thread([start = std::move(start)]() mutable {
        // A command that stops reading its input must not end the program: writes report EPIPE instead.
        const platform::SigpipeHold hold;
        auto shared = start.shared;
        {
            Connection c(std::move(start));
            c.run();
        }
        shared->threads().done();
    }).detach();
}

Connection::Connection(ConnectionStart start)
    : shared_(std::move(start.shared)),
      id_(start.id),
      peer_(std::move(start.peer)),
      control_(std::move(start.control)),
      session_(start.session),
      accepted_at_(Clock::now()),
      last_inbound_(accepted_at_) {}

Connection::~Connection() {
    if (event_) {
        ssh_event_remove_session(event_, session_);
        ssh_event_free(event_);
    }
    if (session_) ssh_free(session_);
}

void Connection::run() {
    if (handshake()) loop();
    teardown();
}

bool Connection::handshake() {
    server_cb_.userdata = this;
    server_cb_.auth_none_function = cb_auth_none;
    server_cb_.auth_password_function = cb_auth_password;
    server_cb_.auth_pubkey_function = cb_auth_pubkey;
    server_cb_.channel_open_request_session_function = cb_open_session;
    ssh_callbacks_init(&server_cb_);
    ssh_set_server_callbacks(session_, &server_cb_);
    ssh_set_message_callback(session_, cb_message, this);
    session_cb_.userdata = this;
    session_cb_.global_request_function = cb_global_request;
    ssh_callbacks_init(&session_cb_);
    ssh_set_callbacks(session_, &session_cb_);
    ssh_set_counters(session_, &socket_counters_, &counters_);
    watch_library_auth(true);
    // The identification and key exchange get what is left of the pre-authentication grace.
    auto left = accepted_at_ + settings().preauth_grace - Clock::now();
    set_timeout(session_,
                std::max(std::chrono::duration_cast<std::chrono::milliseconds>(left), std::chrono::milliseconds(1)));
    if (ssh_handle_key_exchange(session_) != SSH_OK) {
        log::at(Level::Debug, kServerTarget, "[MeshSSH] SSH handshake ended error:{}", ssh_get_error(session_));
        return false;
    }
    answer_dropped_requests();
    // Only the flushes of end-of-channel messages still wait, and not for long.
    set_timeout(session_, std::chrono::seconds(5));
    ssh_set_blocking(session_, 0);
    event_ = ssh_event_new();
    ssh_event_add_session(event_, session_);
    last_inbound_ = Clock::now();
    return true;
}

// Until the peer is in, the library's log on this thread (its level and callback are the thread's own) shows
// each authentication request as it comes in, which is how a request it drops is noticed.
void Connection::watch_library_auth(bool on) {
    ssh_set_log_userdata(on ? this : nullptr);
    if (on) ssh_set_log_callback(library_log);
    ssh_set_log_level(on ? SSH_LOG_PACKET : SSH_LOG_NOLOG);
}

void Connection::on_library_log(std::string_view line) {
    constexpr std::string_view request = "Auth request for service ", publickey = ", method publickey for user '";
    if (line.find(request) == std::string_view::npos) return;
    // A request after one that no callback took: the earlier one was dropped.
    if (unanswered_) dropped_.push_back(*std::exchange(unanswered_, std::nullopt));
    auto at = line.find(publickey);
    if (at == std::string_view::npos) return;
    auto user = line.substr(at + publickey.size());
    if (user.ends_with('\'')) user.remove_suffix(1);
    unanswered_ = AuthRequest{std::string(user), Clock::now()};
}

// Dropped requests fail as any refused one does: counted, logged, answered after the delay, in their order.
void Connection::answer_dropped_requests() {
    if (unanswered_) dropped_.push_back(*std::exchange(unanswered_, std::nullopt));
    auto requests = std::exchange(dropped_, {});
    for (const auto& r : requests) {
        if (closing_) return;
        count_auth_attempt();
        log::at(Level::Warn, kServerTarget, "[MeshSSH] auth rejected user:{} peer:{}", r.user, peer_text());
        reject_delay(r.arrived);
        send_auth_failure(session_);
    }
}

void Connection::count_auth_attempt() {
    if (++auth_attempts_ >= settings().max_auth_attempts) closing_ = true;
}

void Connection::reject_delay(Clock::time_point arrived) {
    auto left = arrived + settings().rejection_delay - Clock::now();
    if (left > Clock::duration::zero())
        control_->wait_unless_cut(std::chrono::duration_cast<std::chrono::milliseconds>(left));
}

int Connection::refuse_auth() {
    auto arrived = Clock::now();
    answer_dropped_requests();
    count_auth_attempt();
    reject_delay(arrived);
    return SSH_AUTH_DENIED;
}

// "none" asks for the methods and is answered at once (every client starts with it); a password, whatever it
// is, never gets in.
int Connection::on_auth_none(const char*) {
    answer_dropped_requests();
    count_auth_attempt();
    return SSH_AUTH_DENIED;
}
int Connection::on_auth_password(const char*) { return refuse_auth(); }

int Connection::on_auth_pubkey(const char* user, ssh_key key, char state) {
    auto arrived = unanswered_ ? unanswered_->arrived : Clock::now();
    unanswered_.reset();  // this very request, handed on
    answer_dropped_requests();
    count_auth_attempt();
    auto fp = is_certificate(key) ? std::nullopt : fingerprint_of_key(key);
    if (fp && state == SSH_PUBLICKEY_STATE_NONE && shared_->check_public_key(*fp, peer_text())) return SSH_AUTH_SUCCESS;
    if (fp && state == SSH_PUBLICKEY_STATE_VALID) {
        auto verdict = shared_->final_decision(id_, *fp, user ? user : "", peer_text());
        if (verdict == AuthVerdict::Accept) {
            authenticated_ = true;
            watch_library_auth(false);
            return SSH_AUTH_SUCCESS;
        }
        if (verdict == AuthVerdict::Error) {
            closing_ = true;
            return SSH_AUTH_ERROR;
        }
    }
    reject_delay(arrived);
    return SSH_AUTH_DENIED;
}

bool Connection::admit(Channel&) {
    if (shared_->admit(id_)) return true;
    closing_ = true;
    return false;
}

Channel& Connection::add_channel(ssh_channel ch, Channel::Kind kind) {
    auto c = std::make_unique<Channel>();
    c->id = next_channel_id_++;
    c->ch = ch;
    c->conn = this;
    c->kind = kind;
    auto& cb = c->callbacks;
    cb.userdata = c.get();
    cb.channel_data_function = cb_data;
    cb.channel_eof_function = cb_eof;
    cb.channel_close_function = cb_close;
    if (kind == Channel::Kind::Parked) {
        cb.channel_pty_request_function = cb_pty;
        cb.channel_pty_window_change_function = cb_window;
        cb.channel_env_request_function = cb_env;
        cb.channel_shell_request_function = cb_shell;
        cb.channel_exec_request_function = cb_exec;
        cb.channel_subsystem_request_function = cb_subsystem;
    }
    ssh_callbacks_init(&cb);
    ssh_set_channel_callbacks(ch, &cb);
    auto& ref = *c;
    channels_[ch] = std::move(c);
    return ref;
}

ssh_channel Connection::on_open_session() {
    if (!shared_->admit(id_)) {
        closing_ = true;
        return nullptr;
    }
    ssh_channel ch = ssh_channel_new(session_);
    if (!ch) return nullptr;
    add_channel(ch, Channel::Kind::Parked);
    return ch;
}

int Connection::on_message(ssh_message msg) {
    int type = ssh_message_type(msg);
    int subtype = ssh_message_subtype(msg);
    if (type == SSH_REQUEST_AUTH) {
        // Methods without a callback of their own (keyboard-interactive, host-based): refused after the delay.
        refuse_auth();
        return 1;
    }
    if (type == SSH_REQUEST_CHANNEL_OPEN && subtype == SSH_CHANNEL_DIRECT_TCPIP) {
        if (!shared_->admit(id_)) {
            closing_ = true;
            return 1;
        }
        std::string host = ssh_message_channel_request_open_destination(msg);
        int port = ssh_message_channel_request_open_destination_port(msg);
        const char* origin = ssh_message_channel_request_open_originator(msg);
        int origin_port = ssh_message_channel_request_open_originator_port(msg);
        auto target = host + ":" + std::to_string(port);
        log::at(Level::Info, kServerTarget, "[MeshSSH] direct-tcpip open target:{} origin:{}:{}", target,
                origin ? origin : "", origin_port);
        ssh_channel ch = ssh_message_channel_request_open_reply_accept(msg);
        if (!ch) return 0;
        start_direct_tcpip(ch, host, port);
        return 0;
    }
    // Every other channel type, request and global request gets the library's refusal, which answers only
    // when the peer asked for an answer (a channel failure for channel requests, a request failure for
    // global ones). A refused channel open always carries reason 1 (administratively prohibited) with an
    // empty description: the library offers no way to send another.
    return 1;
}

// The global requests the library hands here instead of queueing them (the port forwards and OpenSSH's
// keep-alive, which it would otherwise answer with a success): all refused, with a request failure when the
// peer asked for an answer. Other names never get here: the library refuses them the same way.
void Connection::on_global_request(ssh_message msg) {
    const int subtype = ssh_message_subtype(msg);
    log::at(Level::Debug, kServerTarget, "[MeshSSH] global request refused name:{}", global_request_name(subtype));
    ssh_message_reply_default(msg);
    // After this callback libssh 0.10.6 frees the message's own block but not the bind address it parsed for a
    // forward request: it is freed here, or every such request would leak it.
    if (subtype == SSH_GLOBAL_REQUEST_TCPIP_FORWARD || subtype == SSH_GLOBAL_REQUEST_CANCEL_TCPIP_FORWARD)
        std::free(const_cast<char*>(ssh_message_global_request_address(msg)));
}

int Connection::on_data(Channel& c, void* data, std::uint32_t len, int is_stderr) {
    if (!admit(c)) return 0;
    if (is_stderr) return static_cast<int>(len);
    bool takes_input = (c.kind == Channel::Kind::Pty || c.kind == Channel::Kind::Pipe || c.kind == Channel::Kind::Tcp ||
                        c.kind == Channel::Kind::Sftp) &&
                       !c.input_closed;
    if (!takes_input) return static_cast<int>(len);  // nothing reads it: dropped
    auto room = settings().input_queue_limit > c.in.size() ? settings().input_queue_limit - c.in.size() : 0;
    auto take = std::min<std::size_t>(room, len);
    c.in.append(static_cast<const char*>(data), take);
    c.held_back = take < len;
    return static_cast<int>(take);
}

void Connection::on_eof(Channel& c) {
    c.peer_eof = true;
    if (c.kind == Channel::Kind::Pipe)
        log::at(Level::Debug, kServerTarget, "[MeshSSH] channel_eof closed exec stdin channel:{}", c.id);
}

void Connection::on_close(Channel& c) { c.peer_closed = true; }

int Connection::on_pty_request(Channel& c, const char* term, int cols, int rows) {
    if (!admit(c)) return 1;
    log::at(Level::Info, kServerTarget, "[MeshSSH] pty_request channel:{} term:{} cols:{} rows:{}", c.id,
            term ? term : "", cols, rows);
    PtyRequest r;
    r.term = term && *term ? term : "xterm";
    r.cols = saturate(cols);
    r.rows = saturate(rows);
    c.pty_request = r;
    return 0;
}

int Connection::on_window_change(Channel& c, int cols, int rows) {
    if (!admit(c)) return 1;
    if (c.kind == Channel::Kind::Pty && c.master) {
        if (auto r = c.master->resize({saturate(rows), saturate(cols)}); !r)
            log::at(Level::Warn, kServerTarget, "[MeshSSH] resize failed err:{}", r.error());
    }
    return 0;
}

int Connection::on_env(Channel& c, const char* name, const char* value) {
    if (!admit(c)) return 1;
    std::string n = name ? name : "", v = value ? value : "";
    if (c.env.size() < settings().env_cap) {
        log::at(Level::Debug, kServerTarget, "[MeshSSH] env_request channel:{} name:{} bytes:{}", c.id, n, v.size());
        c.env.emplace_back(std::move(n), std::move(v));
    } else {
        log::at(Level::Warn, kServerTarget, "[MeshSSH] env_request hit cap channel:{} name:{} (ignored)", c.id, n);
    }
    return 0;
}

int Connection::on_shell(Channel& c) {
    if (!admit(c)) return 1;
    if (c.kind != Channel::Kind::Parked) return 1;
    auto size = c.pty_request.value_or(PtyRequest{"dumb", 24, 80});
    log::at(Level::Info, kServerTarget, "[MeshSSH] shell_request channel:{} cols:{} rows:{} term:{} env_vars:{}", c.id,
            size.cols, size.rows, size.term, c.env.size());
    if (!c.pty_request) c.pty_request = size;
    return start_process(c, "", true) ? 0 : 1;
}

int Connection::on_exec(Channel& c, const char* command) {
    if (!admit(c)) return 1;
    if (c.kind != Channel::Kind::Parked) return 1;
    // Invalid UTF-8 in the command reaches the shell as it came: the shell takes bytes.
    std::string cmd = command ? command : "";
    log::at(Level::Info, kServerTarget, "[MeshSSH] exec_request channel:{} pty:{} env_vars:{} cmd_bytes:{}", c.id,
            c.pty_request ? "true" : "false", c.env.size(), cmd.size());
    return start_process(c, cmd, false) ? 0 : 1;
}

int Connection::on_subsystem(Channel& c, const char* name) {
    if (!admit(c)) return 1;
    std::string n = name ? name : "";
    log::at(Level::Info, kServerTarget, "[MeshSSH] subsystem_request channel:{} name:{}", c.id, n);
    if (n != "sftp") {
        log::at(Level::Warn, kServerTarget, "[MeshSSH] unknown subsystem name:{}", n);
        return 1;
    }
    if (c.kind != Channel::Kind::Parked) {
        log::at(Level::Warn, kServerTarget, "[MeshSSH] sftp subsystem requested but channel:{} not parked", c.id);
        return 1;
    }
    c.kind = Channel::Kind::Sftp;
    c.sftp = std::make_unique<MeshSftpHandler>();
    return 0;
}

void Connection::loop() {
    const auto& s = settings();
    while (!closing_) {
        bool progress = false;
        std::vector<Channel*> list;
        list.reserve(channels_.size());
        for (auto& [ch, c] : channels_) list.push_back(c.get());
        for (auto* c : list) progress |= pump(*c);
        sweep();
        if (closing_ || control_->is_cut()) break;
        int status = ssh_get_status(session_);
        if (status & (SSH_CLOSED | SSH_CLOSED_ERROR)) break;

        auto now = Clock::now();
        if (counters_.in_packets != last_in_packets_) {
            last_in_packets_ = counters_.in_packets;
            last_inbound_ = now;
        }
        if (!authenticated_ && now - accepted_at_ >= s.preauth_grace) break;
        if (now - last_inbound_ >= s.idle_timeout) break;
        auto deadline = last_inbound_ + s.idle_timeout;
        if (!authenticated_) deadline = std::min(deadline, accepted_at_ + s.preauth_grace);
        std::vector<pollfd> fds;
        int flags = ssh_get_poll_flags(session_);
        fds.push_back(
            {ssh_get_fd(session_), static_cast<short>(POLLIN | ((flags & SSH_WRITE_PENDING) ? POLLOUT : 0)), 0});
        fds.push_back({control_->wake_fd(), POLLIN, 0});
        for (auto& [ch, c] : channels_) {
            poll_set(*c, fds);
            if (auto d = next_deadline(*c)) deadline = std::min(deadline, *d);
        }
        for (auto& c : ending_) {
            if (c->pidfd && !c->wait_status) fds.push_back({c->pidfd.get(), POLLIN, 0});
            if (c->kill_at) deadline = std::min(deadline, *c->kill_at);
        }
        int timeout = 0;
        if (!progress) {
            auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now).count() + 1;
            timeout = static_cast<int>(std::clamp<std::int64_t>(left, 0, 60000));
        }
        ::poll(fds.data(), fds.size(), timeout);
        control_->drain();
        if (control_->is_cut()) break;
        // The library takes 4 KiB from the socket per poll: take what is waiting (up to 256 KiB, several
        // packets) before pumping again, counting socket reads, not whole packets, as progress.
        bool failed = false;
        for (int round = 0; round < 64 && !failed && !closing_; ++round) {
            auto before = socket_counters_.in_bytes;
            failed = ssh_event_dopoll(event_, 0) == SSH_ERROR && (ssh_get_status(session_) & SSH_CLOSED_ERROR);
            if (!authenticated_) answer_dropped_requests();
            if (socket_counters_.in_bytes == before) break;
        }
        if (failed) break;
    }
    if (auto err = ssh_get_error(session_); err && *err && !control_->is_cut())
        log::at(Level::Debug, kServerTarget, "[MeshSSH] SSH session ended error:{}", err);
}

void Connection::teardown() {
    if (!authenticated_) watch_library_auth(false);
    // Processes first see their terminals and pipes go; what is still alive after the reaping time is killed.
    for (auto& [ch, c] : channels_) {
        ssh_remove_channel_callbacks(ch, &c->callbacks);
        c->ch = nullptr;  // freed with the session
        if (c->child)
            ending_.push_back(std::move(c));
        else if (c->job) {
            std::lock_guard l(c->job->m);
            c->job->abandoned = true;
        }
    }
    channels_.clear();
    if (event_) {
        ssh_event_remove_session(event_, session_);
        ssh_event_free(event_);
        event_ = nullptr;
    }
    ssh_free(session_);  // closes the socket
    session_ = nullptr;
    shared_->unregister_connection(id_);
    release_processes();
}

}  // namespace orv::mesh_ssh
