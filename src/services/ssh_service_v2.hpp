// SSH client sessions: the registry of staged connections (dialled, no shell yet), live sessions (a shell
// and its actor) and the terminal sizes reported before a shell opens. Table locks are blocking and held for
// one map operation, never across a suspension point; several tables are taken live, staged, initial sizes.
#pragma once

#include <boost/asio/experimental/concurrent_channel.hpp>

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

// A sending end of an actor's command channel. The channel closes when the last copy is gone, which is how
// the actor learns that nobody can reach it any more.
class SessionCommandSender {
public:
    SessionCommandSender() = default;
    explicit SessionCommandSender(std::shared_ptr<SessionCommandChannel> channel);

    // Waits for room; false when the channel is closed.
    rt::Task<bool> send(SessionCommand cmd) const;
    // Never waits; false when the channel is full or closed.
    bool try_send(SessionCommand cmd) const;
    bool valid() const { return channel_ != nullptr; }

private:
    struct Life {
        explicit Life(std::shared_ptr<SessionCommandChannel> ch) : channel(std::move(ch)) {}
        Life(const Life&) = delete;
        Life& operator=(const Life&) = delete;
        ~Life();
        std::shared_ptr<SessionCommandChannel> channel;
    };
    std::shared_ptr<SessionCommandChannel> channel_;
    std::shared_ptr<Life> life_;
};

inline constexpr std::size_t kSessionCommandCapacity = 64;
// The receiving channel of a new actor and the first sender of it.
std::pair<std::shared_ptr<SessionCommandChannel>, SessionCommandSender> make_session_commands(
    rt::Executor ex, std::size_t capacity = kSessionCommandCapacity);

// Wakes one waiter; a wake-up given while nobody waits is kept for the next wait.
class Notify {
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

class SshService {
public:
    SshService() = default;
    void set_known_hosts(std::shared_ptr<KnownHostsService> kh) { known_hosts_ = std::move(kh); }
    const std::shared_ptr<KnownHostsService>& known_hosts() const { return known_hosts_; }

    // Entries in the table of live connections.
    std::size_t connection_count() const;

    // Removes the session from both tables and asks its actor to close; never fails, never waits for the
    // actor to end.
    rt::Task<void> disconnect(std::string session_id);
    // Empties both tables without ever waiting.
    void disconnect_all();

    void set_initial_size(const std::string& session_id, std::uint16_t cols, std::uint16_t rows);
    void clear_initial_size(const std::string& session_id);
    // The entry of a session, made when missing (the shell opener waits on its notifier).
    InitialSize initial_size_entry(const std::string& session_id);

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
    std::shared_ptr<KnownHostsService> known_hosts_;
    mutable std::shared_mutex live_m_;
    std::map<std::string, LiveSession> live_;
    mutable std::shared_mutex staged_m_;
    std::map<std::string, StagedConnection> staged_;
    std::mutex sizes_m_;
    std::map<std::string, InitialSize> initial_sizes_;
};

// The registry operation the commands and the session manager call.
rt::Task<void> ssh_client_disconnect(std::shared_ptr<SshService> ssh, std::string session_id);

}  // namespace orv
