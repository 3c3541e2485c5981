// Inside one mesh SSH connection: its owner-thread state, its channels and what each of them runs. Only the
// owner thread touches any of it (libssh calls back on that thread too).
#pragma once

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <poll.h>

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "services/mesh_ssh/mesh_connection.hpp"
#include "services/mesh_ssh/sftp_handler.hpp"
#include "services/mesh_ssh/stall_recovery.hpp"

namespace orv::mesh_ssh {

using Clock = std::chrono::steady_clock;
using Env = std::vector<std::pair<std::string, std::string>>;

struct PtyRequest {
    std::string term;
    std::uint16_t rows = 24;
    std::uint16_t cols = 80;
};

// Bytes waiting to go somewhere, taken from the front.
class ByteQueue {
public:
    std::size_t size() const { return data_.size() - off_; }
    bool empty() const { return size() == 0; }
    const char* front() const { return data_.data() + off_; }
    void append(const char* p, std::size_t n) { data_.append(p, n); }
    void consume(std::size_t n);
    void clear() {
        data_.clear();
        off_ = 0;
    }

private:
    std::string data_;
    std::size_t off_ = 0;
};

// One source of bytes for the peer (a terminal, a pipe, a TCP connection) and what it has not sent yet.
struct OutStream {
    int fd = -1;
    bool is_stderr = false;
    bool eof = false;
    ByteQueue pending;
};

// Resolving and connecting a direct-tcpip target, on a helper thread.
struct ConnectJob {
    std::mutex m;
    bool done = false;
    bool abandoned = false;
    bool timed_out = false;
    UniqueFd fd;
    std::string error;
    std::weak_ptr<ConnectionControl> wake;
};

struct Channel {
    enum class Kind { Parked, Pty, Pipe, Tcp, Sftp, Idle };

    std::uint32_t id = 0;
    ssh_channel ch = nullptr;
    ssh_channel_callbacks_struct callbacks{};
    class Connection* conn = nullptr;
    Kind kind = Kind::Parked;
    bool peer_eof = false;
    bool peer_closed = false;
    bool finished = false;   // ended by us: released at the next sweep
    bool held_back = false;  // the library still holds peer data we had no room for

    std::optional<PtyRequest> pty_request;
    Env env;

    // A process (shell, command).
    std::unique_ptr<platform::PtyChild> child;
    UniqueFd pidfd;
    std::optional<int> wait_status;
    std::unique_ptr<platform::PtyMaster> master;
    std::unique_ptr<platform::PtyReader> reader;
    std::unique_ptr<platform::PtyWriter> writer;
    UniqueFd stdin_fd, stdout_fd, stderr_fd;
    OutStream out, err;
    ByteQueue in;
    bool input_closed = false;
    std::optional<Clock::time_point> drain_until;  // a terminal whose child ended: take what is left until then
    std::optional<Clock::time_point> kill_at;      // a child told to end: killed if still there then
    // Stall recovery of a terminal (when turned on).
    Clock::time_point started = Clock::now();
    std::uint64_t last_input_ms = 0, last_output_ms = 0;
    std::optional<Clock::time_point> next_stall_check;
    StallRecovery stall;

    // An SFTP service.
    std::unique_ptr<MeshSftpHandler> sftp;

    // A direct-tcpip forward.
    std::string target;
    std::shared_ptr<ConnectJob> job;
    UniqueFd tcp;
    bool tcp_write_shut = false;
    bool sent_eof = false;
    std::uint64_t c2s = 0, s2c = 0;
};

class Connection {
public:
    explicit Connection(ConnectionStart start);
    ~Connection();
    void run();

    // libssh callbacks (owner thread).
    int on_auth_none(const char* user);
    int on_auth_password(const char* user);
    int on_auth_pubkey(const char* user, ssh_key key, char state);
    ssh_channel on_open_session();
    int on_message(ssh_message msg);
    void on_global_request(ssh_message msg);
    int on_data(Channel& c, void* data, std::uint32_t len, int is_stderr);
    void on_eof(Channel& c);
    void on_close(Channel& c);
    int on_pty_request(Channel& c, const char* term, int cols, int rows);
    int on_window_change(Channel& c, int cols, int rows);
    int on_env(Channel& c, const char* name, const char* value);
    int on_shell(Channel& c);
    int on_exec(Channel& c, const char* command);
    int on_subsystem(Channel& c, const char* name);

    const MeshSshSettings& settings() const { return shared_->settings(); }
    // A line of the library's log on this connection's thread (only while it authenticates).
    void on_library_log(std::string_view line);

private:
    // A publickey request the library took in; it hands it on unless its signature fails to verify.
    struct AuthRequest {
        std::string user;
        Clock::time_point arrived;
    };

    bool handshake();
    void loop();
    void teardown();
    bool admit(Channel& c);
    void count_auth_attempt();
    int refuse_auth();
    void reject_delay(Clock::time_point arrived);
    void watch_library_auth(bool on);
    void answer_dropped_requests();
    Channel& add_channel(ssh_channel ch, Channel::Kind kind);
    std::string peer_text() const { return peer_.text(); }

    // Channel work (mesh_channels.cpp).
    bool pump(Channel& c);
    bool pump_process(Channel& c);
    bool pump_tcp(Channel& c);
    bool pump_sftp(Channel& c);
    bool pump_out(Channel& c, OutStream& s);
    bool pump_in(Channel& c, int fd);
    bool start_process(Channel& c, const std::string& command, bool is_shell);
    void start_direct_tcpip(ssh_channel ch, const std::string& host, int port);
    void finish(Channel& c, std::optional<std::uint32_t> status, const char* reason);
    void end_by_peer(Channel& c);
    void note_child_exit(Channel& c);
    void poll_set(Channel& c, std::vector<pollfd>& fds) const;
    std::optional<Clock::time_point> next_deadline(const Channel& c) const;
    void sweep();
    void release_processes();
    void log_session_closed(const Channel& c, const char* reason) const;
    void read_held_back(Channel& c);
    void watch_stall(Channel& c, Clock::time_point now);

    std::shared_ptr<ServerShared> shared_;
    std::uint64_t id_;
    Endpoint peer_;
    std::shared_ptr<ConnectionControl> control_;
    ssh_session session_;
    ssh_event event_ = nullptr;
    ssh_server_callbacks_struct server_cb_{};
    ssh_callbacks_struct session_cb_{};     // global requests the library would answer itself
    ssh_counter_struct counters_{};         // packets
    ssh_counter_struct socket_counters_{};  // bytes as read from the socket
    Clock::time_point accepted_at_;
    Clock::time_point last_inbound_;
    std::uint64_t last_in_packets_ = 0;
    bool authenticated_ = false;
    unsigned auth_attempts_ = 0;
    std::optional<AuthRequest> unanswered_;  // the last publickey request, until a callback takes it
    std::vector<AuthRequest> dropped_;       // requests the library dropped without an answer
    bool closing_ = false;
    std::uint32_t next_channel_id_ = 0;
    std::map<ssh_channel, std::unique_ptr<Channel>> channels_;
    // Children that outlived their channel's end while the connection ends: reaped at the very end.
    std::vector<std::unique_ptr<Channel>> ending_;
};

// Exit status of a wait status: the code, or 128 + the signal.
std::uint32_t exit_status_of(int wait_status);
// Kills the child's process group and every process of the session it leads.
void kill_child_tree(pid_t pid);

}  // namespace orv::mesh_ssh
