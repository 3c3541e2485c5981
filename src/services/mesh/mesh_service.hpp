// The private mesh of the user's devices: the life-cycle state of the mesh daemon, the flags the status view
// reports, the daemon's supervisor, and the locks that keep mesh operations from overlapping.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "paths/paths.hpp"
#include "services/mesh/mesh_error.hpp"
#include "services/mesh_daemon/local_api.hpp"

namespace orv {

class SyncService;
class Database;
struct EnrollmentContext;
namespace mesh_ssh {
class MeshSshServer;
}

struct MeshState {
    enum class Kind { Disabled, Starting, Running, Failed };
    Kind kind = Kind::Disabled;
    std::string tailnet_ip;                // Running
    std::optional<std::string> magic_dns;  // Running
    std::optional<std::string> node_id;    // Running
    std::string reason;                    // Failed

    static MeshState running(std::string ip, std::optional<std::string> dns, std::optional<std::string> node) {
        return {Kind::Running, std::move(ip), std::move(dns), std::move(node), {}};
    }
    static MeshState failed(std::string reason) { return {Kind::Failed, {}, {}, {}, std::move(reason)}; }
    // {"state":"disabled"} ... {"state":"running","tailnet_ip":...,"magic_dns":...,"node_id":...}.
    json::Ordered to_json() const;
    // Disabled, Starting, Running { tailnet_ip: "...", magic_dns: Some("..."), node_id: None }, Failed { reason: "..."
    // }.
    std::string debug() const;
};

struct MeshStatusView {
    bool enabled = false;
    std::optional<std::string> tailnet_ip;
    bool accepting_incoming = false;
    MeshState state;
    bool self_publish_failing = false;
    bool serving = false;
    bool serve_failing = false;
    bool local_git_missing = false;
    // Where this device's daemon takes SOCKS5 connections ("127.0.0.1:<port>") while the mesh runs, else absent:
    // peers' addresses are reached only through it.
    std::optional<std::string> socks5_proxy;
    // This device's mesh private key file while the mesh runs, else absent: what an OpenSSH client names with
    // -i to log in to a peer that allows this device.
    std::optional<std::string> ssh_key_file;
    json::Ordered to_json() const;
};

// The daemon's SOCKS5 port of the program's default data directory.
inline constexpr std::uint16_t kProductSocks5Port = 41055;

// The time limits and the port of the mesh, with the product's values; tests shorten or move them.
struct MeshTimings {
    std::chrono::milliseconds socket_wait{std::chrono::seconds(10)};
    std::chrono::milliseconds socket_poll{250};
    std::chrono::milliseconds running_wait{std::chrono::seconds(30)};
    std::chrono::milliseconds exchange_limit{mesh_daemon::kExchangeLimit};
    std::chrono::milliseconds join_limit{std::chrono::seconds(6)};
    std::chrono::milliseconds join_abort_limit{std::chrono::seconds(2)};
    std::chrono::milliseconds shutdown_cleanup_limit{std::chrono::seconds(4)};
    std::chrono::milliseconds shutdown_lock_limit{std::chrono::seconds(2)};
    // The browser enrolment: its whole time, the time a saved enrolment has to reconnect, the pause between
    // daemon checks and between approval passes after a refused redeem.
    std::chrono::milliseconds enroll_deadline{std::chrono::seconds(600)};
    std::chrono::milliseconds reconnect_wait{std::chrono::seconds(30)};
    std::chrono::milliseconds enroll_poll{std::chrono::seconds(1)};
    std::chrono::milliseconds redeem_retry{std::chrono::seconds(3)};
    // The authority refresh: its longest cycle and how long keys fetched from the broker stay valid.
    std::chrono::milliseconds authority_period{std::chrono::seconds(30)};
    std::chrono::milliseconds key_validity{std::chrono::seconds(90)};
    // The pause between two passes of the health loop of a mesh without an enrolment.
    std::chrono::milliseconds health_period{std::chrono::seconds(30)};
    // The SOCKS5 port of the default data directory (another data directory takes a port of its own); a test's
    // own port applies to every data directory.
    std::uint16_t socks5_port = kProductSocks5Port;
    // The values with the test overrides of the environment applied.
    static MeshTimings from_env();
};

namespace mesh_service {
struct Supervisor;
struct KillSignal;
}  // namespace mesh_service

// The background task of a running mesh (the authority refresh, or the health loop without an enrolment);
// dropping it ends the task.
struct BackgroundTask {
    rt::CancelToken stop;
    BackgroundTask() = default;
    explicit BackgroundTask(rt::CancelToken t) : stop(std::move(t)) {}
    BackgroundTask(const BackgroundTask&) = delete;
    BackgroundTask& operator=(const BackgroundTask&) = delete;
    ~BackgroundTask() { stop.cancel(); }
};

// Everything that changes during the mesh's life; held only for short sections, never across an await.
struct MeshInner {
    std::unique_ptr<mesh_service::KillSignal> kill_signal;
    std::optional<std::string> self_label;
    MeshState state;
    std::optional<std::uint32_t> sidecar_pid;
    std::optional<bool> published_serving;
    std::uint64_t serving_changed_at = 0;
    std::shared_ptr<mesh_service::Supervisor> supervisor;
    std::unique_ptr<BackgroundTask> health_loop;
    bool accepting_incoming = false;
    bool self_publish_failing = false;
    // A self push met the locked vault (its database, or the sync's vault check): the next unlock pushes again.
    bool self_push_waits_for_key = false;
    bool serve_failing = false;
    bool local_git_missing = false;
    // The SOCKS5 port the daemon of the last enable was started with.
    std::optional<std::uint16_t> socks5_port;
};

class MeshService : public std::enable_shared_from_this<MeshService> {
public:
    // The service with the unknown-key refresh installed on its SSH server: a key offered before the
    // device's list holds it pulls the synced host records at once (see `mesh_health_loop.hpp`).
    static std::shared_ptr<MeshService> create(std::shared_ptr<Paths> paths, std::shared_ptr<SyncService> sync,
                                               std::shared_ptr<Database> db,
                                               MeshTimings timings = MeshTimings::from_env());
    // A service whose SSH server has no unknown-key hook (`create` installs it).
    MeshService(std::shared_ptr<Paths> paths, std::shared_ptr<SyncService> sync, std::shared_ptr<Database> db,
                MeshTimings timings = MeshTimings::from_env());
    ~MeshService();

    rt::Task<MeshStatusView> status();
    // The state alone, read under the state lock.
    MeshState state();
    // Stops the mesh for the end of the process: best-effort clean-up, a graceful disable when the operation
    // lock comes in time, then the sweep of left-over daemons. Never fails.
    rt::Task<void> shutdown_sidecar();
    // Live inbound sessions of the mesh SSH server.
    std::size_t live_session_count() const;

    const std::shared_ptr<Paths>& paths() const { return paths_; }
    // The sync engine, which the service may lack (tests, a build without sync).
    const std::shared_ptr<SyncService>& sync() const { return sync_; }
    // The local database, which the service may lack.
    const std::shared_ptr<Database>& db() const { return db_; }
    // Self host pushes run one at a time under it.
    rt::AsyncMutex& publish_lock() { return publish_lock_; }
    const std::shared_ptr<mesh_ssh::MeshSshServer>& ssh_server() const { return ssh_server_; }
    const MeshTimings& timings() const { return timings_; }
    // Whole mesh operations (enable, disable, incoming access, identity reset) run one at a time under it.
    rt::AsyncMutex& op_lock() { return op_lock_; }
    // Raised by one on every account switch and sign-out clean-up of the mesh; read without a lock, before and
    // after a wait, to tell that the account moved meanwhile.
    std::uint64_t account_generation() const { return account_generation_.load(); }
    void advance_account_generation() { account_generation_.fetch_add(1); }

    // The state lock and what it guards.
    std::mutex& inner_lock() { return inner_m_; }
    MeshInner& inner() { return inner_; }

private:
    std::shared_ptr<Paths> paths_;
    std::shared_ptr<SyncService> sync_;
    std::shared_ptr<Database> db_;
    MeshTimings timings_;
    std::shared_ptr<mesh_ssh::MeshSshServer> ssh_server_;
    rt::AsyncMutex op_lock_;
    rt::AsyncMutex publish_lock_;
    std::atomic<std::uint64_t> account_generation_{0};
    std::mutex inner_m_;
    MeshInner inner_;
};

namespace mesh_service {

// The daemon's local socket for the data directory `data_dir`, in this user's private runtime folder:
// `orvantix-mesh-<user>-tailscaled.sock` for the program's default data directory, and
// `orvantix-mesh-<user>-<tag>-tailscaled.sock` for any other (a second device of the user on this machine), so
// that two programs with different data directories never share a daemon. <user> is the login name with
// everything but ASCII letters, digits, "-" and "_" dropped ("default" when nothing is left).
std::filesystem::path pipe_name(const std::filesystem::path& data_dir);
std::string user_segment(std::string_view login);
// Empty for the default data directory; else 12 hexadecimal digits of the SHA-256 of the directory's path.
std::string data_dir_tag(const std::filesystem::path& data_dir);
// The SOCKS5 port the daemon of `data_dir` asks for: `configured` for the default data directory or when a test
// set its own port; else a port of the data directory's own between 41100 and 41999, derived from its tag.
std::uint16_t preferred_socks5_port(const std::filesystem::path& data_dir, std::uint16_t configured);
// The port an enable starts the daemon with: the preferred one, except that a data directory other than the
// default takes any free loopback port when its own is taken (another program's daemon may hold it).
std::uint16_t choose_socks5_port(const std::filesystem::path& data_dir, std::uint16_t configured);
// "127.0.0.1:<port>" of this device's daemon: the port of the last enable, else the preferred one.
std::string socks5_endpoint(MeshService& mesh);
// A SOCKS5 proxy a caller names for a mesh dial: the product's endpoint ("127.0.0.1:41055", as pages and older
// callers write it) and this device's own stand for this device's daemon, whose endpoint is answered; absent for
// any other proxy.
std::optional<std::string> own_daemon_socks5(MeshService& mesh, std::string_view requested);
mesh_daemon::LocalApiClient local_api_client(const MeshService& mesh);
// Whether a daemon listens on the socket (a full queue counts): a socket file a dead daemon left behind does not.
bool daemon_listening(const std::filesystem::path& socket);
// Removes the socket file at `socket` when nothing listens there any more (a daemon that was killed, or ended
// with the program, cannot remove its own); a file of another kind, or a socket that answers, stays.
void remove_stale_socket(const std::filesystem::path& socket);

// Kills daemons of this user left over from an earlier run whose state folder argument is `folder`.
void kill_orphan_sidecars(const std::filesystem::path& folder);
// The start's sweep of what an earlier run left: its daemons, and the socket of this data directory's daemon
// when none listens there (a daemon that ended with a killed program). No runtime folder is made for it.
void sweep_leftover_sidecars(const std::filesystem::path& data_dir, const std::filesystem::path& folder);

// The daemon's executable: beside the program, in a development layout's `binaries`, or in the data
// directory's `binaries`; else "tailscaled sidecar binary not found at {}".
MeshResult<std::filesystem::path> locate_sidecar(const std::filesystem::path& data_dir,
                                                 const std::filesystem::path& program);
// The daemon's argument list, in order.
std::vector<std::string> sidecar_args(const std::filesystem::path& state_dir, const std::filesystem::path& socket,
                                      std::uint16_t socks5_port);
// The daemon's whole environment: PATH, TS_NO_LOGS_NO_SUPPORT and HOME.
std::vector<std::string> sidecar_env();

MeshResult<void> check_account_binding(MeshService& mesh, std::string_view account, std::uint64_t generation);
// Whether the state still records the daemon this enable started (both absent counts as the same).
bool records_sidecar(MeshService& mesh, std::optional<std::uint32_t> pid);
// Stops a running, starting or failed mesh; the caller holds the operation lock. Only error: not enabled.
rt::Task<MeshResult<void>> disable_locked(std::shared_ptr<MeshService> mesh);
// The account's mesh ends (sign-out, session expiry, account switch); gives the operation lock still held.
rt::Task<MeshResult<rt::AsyncMutex::Guard>> on_sign_out(std::shared_ptr<MeshService> mesh);
// The enable flow: with an enrolment context the device is enrolled through the broker (approved in the
// browser, or its saved enrolment reconnected); without one the daemon only registers and runs.
rt::Task<MeshResult<MeshStatusView>> mesh_enable_start(std::optional<EnrollmentContext> context,
                                                       std::shared_ptr<MeshService> mesh, std::string auth_key,
                                                       std::string control_url, std::string hostname,
                                                       std::string account, std::uint64_t generation);
// The reason becomes the failed state; the daemon is stopped through its supervisor.
rt::Task<void> mark_failed(std::shared_ptr<MeshService> mesh, std::string reason);
// "mesh control server unreachable — ..." or "tailscaled stuck in {} after 30s[ — tailscaled: {}]".
std::string classify_login_error(const mesh_daemon::BackendState& state, const std::vector<std::string>& health,
                                 std::string_view control_url);

}  // namespace mesh_service
}  // namespace orv
