// SSH client sessions: the table of staged connections (dialled, no shell yet), live sessions (a shell
// and its actor) and the terminal sizes reported before a shell opens. Table locks are blocking and held for
// one map operation, never across a suspension point; several tables are taken live, staged, initial sizes.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"

namespace orv {

class KnownHostsService;
// One client connection and the thread that owns its I/O; closing happens when the last handle goes.
class SshConnection;

struct SshConnectParams {
    std::string host;
    std::uint16_t port = 22;
    std::string username;
    std::optional<std::string> password;
    std::optional<std::string> passphrase;
    std::optional<std::string> private_key_pem;  // key text or the path of a key file
    std::optional<std::string> socks5_proxy;     // "host:port"
    std::optional<std::string> host_key_identity;
    // The SOCKS5 proxy is this device's own mesh daemon (set by the command that resolved it), which
    // authenticates its peers itself.
    bool via_mesh_daemon = false;
};

// A host's connection parameters as a command may give them, every one optional: the fallback dial of
// commands that prefer a live session.
struct HostDialParams {
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::optional<std::string> username;
    std::optional<std::string> password;
    std::optional<std::string> private_key;
    std::optional<std::string> passphrase;
    std::optional<std::string> socks5_proxy;
    std::optional<std::string> host_key_identity;

    bool can_dial() const { return host && username; }
    // The parameters of the dial (port 22 when none is given); only when `can_dial()`.
    SshConnectParams connect_params() const {
        SshConnectParams p;
        p.host = *host;
        p.port = port.value_or(22);
        p.username = *username;
        p.password = password;
        p.passphrase = passphrase;
        p.private_key_pem = private_key;
        p.socks5_proxy = socks5_proxy;
        p.host_key_identity = host_key_identity;
        return p;
    }
};

// The connection behind a mutex that serialises channel openings, the shell opener and the final disconnect.
struct ConnectionSlot {
    rt::AsyncMutex mutex;
    std::shared_ptr<SshConnection> connection;  // empty once a shell took it over
};
using ConnectionHandle = std::shared_ptr<ConnectionSlot>;

struct SessionWrite {
    std::vector<std::uint8_t> bytes;
};
struct SessionResize {
    std::uint16_t cols = 0;
    std::uint16_t rows = 0;
};
struct SessionClose {};
using SessionCommand = std::variant<SessionWrite, SessionResize, SessionClose>;

using SessionCommandChannel =
    boost::asio::experimental::concurrent_channel<void(boost::system::error_code, SessionCommand)>;
// Rung after every change an actor must look at (a command queued, the last sender gone, output arrived);
// holds at most one ring, so none is lost while the actor is busy. The actor waits on it instead of racing
// several receives against each other.
using SessionDoorbell = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
void ring(SessionDoorbell& bell);

// A sending end of an actor's command channel. When the last copy is gone the actor sees the channel closed,
// after it has taken every command queued before: that is how it learns that nobody can reach it any more.
// A receive that completes with `channel_closed` means exactly that.
class SessionCommandSender {
public:
    SessionCommandSender() = default;
    explicit SessionCommandSender(std::shared_ptr<SessionCommandChannel> channel);

    // Waits for room; false when the channel is closed.
    rt::Task<bool> send(SessionCommand cmd) const;
    // Never waits; false when the channel is full or closed.
    bool try_send(SessionCommand cmd) const;
    bool valid() const { return channel_ != nullptr; }

    // Interrupts the actor's write in progress (and any later one): a stalled peer must never keep a
    // disconnect waiting. The actor keeps a copy of the token.
    void interrupt() const { interrupt_.cancel(); }
    const rt::CancelToken& interrupt_token() const { return interrupt_; }
    const std::shared_ptr<SessionDoorbell>& doorbell() const { return bell_; }

private:
    struct Life {
        Life(std::shared_ptr<SessionCommandChannel> ch, std::shared_ptr<SessionDoorbell> b)
            : channel(std::move(ch)), bell(std::move(b)) {}
        Life(const Life&) = delete;
        Life& operator=(const Life&) = delete;
        ~Life();
        std::shared_ptr<SessionCommandChannel> channel;
        std::shared_ptr<SessionDoorbell> bell;
    };
    std::shared_ptr<SessionCommandChannel> channel_;
    std::shared_ptr<SessionDoorbell> bell_;
    std::shared_ptr<Life> life_;
    rt::CancelToken interrupt_;
};

inline constexpr std::size_t kSessionCommandCapacity = 64;
// The receiving channel of a new actor and the first sender of it.
std::pair<std::shared_ptr<SessionCommandChannel>, SessionCommandSender> make_session_commands(
    rt::Executor ex, std::size_t capacity = kSessionCommandCapacity);
// The receiver's end: drops what is queued (waking senders that wait for room) and closes the channel, so
// that every later send fails at once.
void close_session_commands(SessionCommandChannel& channel);

// Wakes one waiter; a wake-up given while nobody waits is kept for the next wait. Always owned by a
// shared handle: a wait abandoned under a time limit keeps the notifier alive until it has unwound.
class Notify : public std::enable_shared_from_this<Notify> {
public:
    void notify();
    rt::Task<bool> wait();

private:
    std::mutex m_;
    rt::Semaphore sem_{0};
};

struct StagedConnection {
    SshConnectParams params;
    ConnectionHandle handle;
};

struct LiveSession {
    SshConnectParams params;
    SessionCommandSender commands;
    ConnectionHandle handle;
};

struct InitialSize {
    std::shared_ptr<Notify> notify = std::make_shared<Notify>();
    std::optional<std::pair<std::uint16_t, std::uint16_t>> size;
};

// How long a disconnect lets an actor finish the commands queued before its `Close` (a write waiting for a
// stalled peer's window included) before it interrupts the write in progress.
inline constexpr std::chrono::milliseconds kCloseGrace{2000};

class SshService {
public:
    SshService() = default;
    void set_close_grace(std::chrono::milliseconds grace) { close_grace_ = grace; }
    void set_known_hosts(std::shared_ptr<KnownHostsService> kh) { known_hosts_ = std::move(kh); }
    const std::shared_ptr<KnownHostsService>& known_hosts() const { return known_hosts_; }

    // Entries in the table of live connections.
    std::size_t connection_count() const;

    // Removes the session from both tables and asks its actor to close; never fails, never waits for the
    // actor to end.
    rt::Task<void> disconnect(std::string session_id);
    // Empties both tables without ever waiting; the number of live sessions and staged connections removed.
    std::size_t disconnect_all();

    void set_initial_size(const std::string& session_id, std::uint16_t cols, std::uint16_t rows);
    void clear_initial_size(const std::string& session_id);
    // The entry of a session, made when missing (the shell opener waits on its notifier).
    InitialSize initial_size_entry(const std::string& session_id);
    // The stored size, without making an entry.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> initial_size(const std::string& session_id);

    // Queues input bytes for the live session's actor, waiting for room. Refuses a sealed "vault:" text.
    rt::Task<Status> write(std::string session_id, std::vector<std::uint8_t> bytes);
    // Queues a size change for the live session's actor, waiting for room.
    rt::Task<Status> resize(std::string session_id, std::uint16_t cols, std::uint16_t rows);

    // Live entry first, then staged.
    std::optional<SshConnectParams> connect_params(const std::string& session_id) const;
    bool has_live_session(const std::string& session_id) const;

    // Table operations of dialling, shell opening and remote commands. Inserting an existing id replaces
    // (and destroys) the previous entry.
    void insert_staged(const std::string& session_id, StagedConnection conn);
    std::optional<StagedConnection> take_staged(const std::string& session_id);
    std::optional<StagedConnection> staged(const std::string& session_id) const;
    void insert_live(const std::string& session_id, LiveSession session);
    std::optional<LiveSession> live(const std::string& session_id) const;
    // Removes the live entry only when it still holds `handle`, so that an ending actor never removes a
    // newer session registered under the same id.
    bool remove_live_if(const std::string& session_id, const ConnectionHandle& handle);

private:
    // Asks a removed session's actor to close without waiting; interrupts its write when the close cannot
    // be queued, else after the grace period. True when the close was queued.
    bool request_close(const LiveSession& session) const;

    std::shared_ptr<KnownHostsService> known_hosts_;
    std::chrono::milliseconds close_grace_ = kCloseGrace;
    mutable std::shared_mutex live_m_;
    std::map<std::string, LiveSession> live_;
    mutable std::shared_mutex staged_m_;
    std::map<std::string, StagedConnection> staged_;
    std::mutex sizes_m_;
    std::map<std::string, InitialSize> initial_sizes_;
};

// The disconnect the commands and the session manager call.
rt::Task<void> ssh_client_disconnect(std::shared_ptr<SshService> ssh, std::string session_id);

}  // namespace orv
