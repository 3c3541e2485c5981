// The enable flow of the mesh: the saved device checked with the broker, earlier abandoned enrolments
// cancelled, the daemon launched and registered with the account's control server through its local API, the
// device enrolled with approval in the browser (or its saved enrolment reconnected), the self host record
// published, and the hand-off to the completion, which makes the mesh Running or rolls everything back.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "filelog/log.hpp"
#include "paths/paths.hpp"
#include "platform/unix_socket.hpp"
#include "services/mesh/authority_refresh.hpp"
#include "services/mesh/device_proofs.hpp"
#include "services/mesh/enrollment_lock.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/mesh_enable_task.hpp"
#include "services/mesh/mesh_enrollment.hpp"
#include "services/mesh/mesh_health_loop.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh/mesh_sidecar.hpp"
#include "services/mesh/self_host.hpp"
#include "services/mesh_daemon/mesh_hostname.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "services/mesh_ssh/mesh_ssh_server.hpp"
#include "services/store/database.hpp"

namespace orv::mesh_service {
namespace {

namespace fs = std::filesystem;
namespace identity = mesh_ssh::identity;
using mesh_daemon::BackendState;
constexpr std::string_view kTarget = "orvantix_terminal::services::mesh_service";
constexpr std::string_view kLocalApiTarget = "orvantix_terminal::services::mesh_localapi";

template <typename... Args>
void at(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    log::at(level, kTarget, f, std::forward<Args>(args)...);
}

std::unexpected<MeshError> fail_with(MeshError::Kind kind, std::string text = {}) {
    return std::unexpected(MeshError::of(kind, std::move(text)));
}

fs::path own_program() {
    std::error_code ec;
    auto p = fs::read_symlink("/proc/self/exe", ec);
    return ec ? fs::path() : p;
}

// Waits until the daemon's socket takes connections (a full queue counts as there). Gives the last error
// text when it never does, or when the daemon this enable started is gone meanwhile.
rt::Task<std::optional<std::string>> wait_for_socket(std::shared_ptr<MeshService> mesh, fs::path socket,
                                                     std::optional<std::uint32_t> pid) {
    const auto start = std::chrono::steady_clock::now();
    std::string last;
    for (;;) {
        auto attempt = platform::connect_unix(socket);
        if (std::holds_alternative<platform::UnixConnected>(attempt) ||
            std::holds_alternative<platform::UnixBusy>(attempt))
            co_return std::nullopt;
        if (auto* m = std::get_if<platform::UnixMissing>(&attempt)) last = os_error_text(m->error);
        if (auto* f = std::get_if<platform::UnixFailed>(&attempt)) last = os_error_text(f->error);
        if (!records_sidecar(*mesh, pid)) co_return "tailscaled exited before opening it: " + last;
        if (std::chrono::steady_clock::now() - start > mesh->timings().socket_wait) co_return last;
        co_await rt::sleep(mesh->timings().socket_poll);
    }
}

// start, then an interactive login when the daemon needs one; the first failing request's error.
rt::Task<mesh_daemon::LocalApiResult<void>> register_daemon(const mesh_daemon::LocalApiClient& client,
                                                            std::string auth_key, std::string control_url,
                                                            std::string hostname, bool saved) {
    log::at(log::Level::Info, kLocalApiTarget, "[MeshLocalAPI] start control_url:{} hostname:{} authkey_bytes:{}",
            control_url, hostname, auth_key.size());
    auto body = mesh_daemon::start_options_text(auth_key, control_url, hostname);
    auto started = co_await mesh_daemon::localapi_request(client, "POST", "/localapi/v0/start", std::move(body));
    if (!started) co_return std::unexpected(std::move(started.error()));
    if (auth_key.empty()) {
        auto status = co_await mesh_daemon::get_status(client);
        if (!status) co_return std::unexpected(std::move(status.error()));
        const auto k = status->backend_state.kind;
        if (saved || k == BackendState::Kind::Starting || k == BackendState::Kind::Running)
            co_return mesh_daemon::LocalApiResult<void>{};
    }
    log::at(log::Level::Info, kLocalApiTarget, "[MeshLocalAPI] login-interactive");
    auto login = co_await mesh_daemon::localapi_request(client, "POST", "/localapi/v0/login-interactive");
    if (!login) co_return std::unexpected(std::move(login.error()));
    co_return mesh_daemon::LocalApiResult<void>{};
}

// The outbox's queued cancellations, taken under the enrolment lock; the caller drops or finishes them.
rt::Task<Result<std::vector<mesh_ssh::PendingCancellation>>> take_outbox(fs::path outbox, std::string origin) {
    co_return co_await mesh_ssh::enrollment_outbox::run_blocking(std::move(outbox), std::move(origin));
}

rt::Task<MeshResult<bool>> outbox_has_pending(fs::path outbox, std::string origin) {
    auto taken = co_await take_outbox(outbox, origin);
    if (!taken) co_return std::unexpected(MeshError::io(taken.error()));
    taken->clear();
    auto job = [outbox]() -> MeshResult<bool> {
        std::error_code ec;
        fs::directory_iterator it(outbox, ec), end;
        if (ec == std::errc::no_such_file_or_directory) return false;
        if (ec) return std::unexpected(MeshError::io(ec.message()));
        for (; it != end; it.increment(ec))
            if (it->path().extension() == ".json") return true;
        return false;
    };
    co_return co_await rt::spawn_blocking(std::move(job));
}

// Whether a cancellation of request `id` is still queued: an enrolment that never reached its commit.
rt::Task<bool> outbox_cancels(fs::path outbox, std::string origin, std::string id) {
    auto taken = co_await take_outbox(outbox, origin);
    if (!taken) co_return false;
    for (const auto& entry : *taken)
        if (entry.cancellation().id == id) co_return true;
    co_return false;
}

rt::Task<MeshResult<void>> drain_outbox(const EnrollmentContext& ctx, fs::path outbox) {
    constexpr std::string_view kBrokerTarget = "orvantix_terminal::services::mesh_broker";
    auto taken = co_await take_outbox(outbox, ctx.broker->base_url());
    if (!taken) co_return std::unexpected(MeshError::registration(MeshBrokerError::server(taken.error()).display()));
    for (auto& entry : *taken) {
        auto sent = co_await mesh_broker::cancel_enrollment_request(*ctx.broker, entry.cancellation());
        if (!sent) {
            log::at(log::Level::Warn, kBrokerTarget, "[MeshBroker] Cancellation remains queued error:{}",
                    sent.error().display());
            entry.close();
            continue;
        }
        auto held = std::make_shared<mesh_ssh::PendingCancellation>(std::move(entry));
        auto finish = [held] { return mesh_ssh::enrollment_outbox::finish_acknowledged(std::move(*held)); };
        if (auto done = co_await rt::spawn_blocking(std::move(finish)); !done)
            log::at(log::Level::Warn, kBrokerTarget, "[MeshBroker] Cancellation acknowledgment failed error:{}",
                    done.error());
    }
    co_return MeshResult<void>{};
}

// The broker confirms the saved device; a revoked one loses its record, so the enable enrols afresh.
rt::Task<MeshResult<void>> check_saved_device(const EnrollmentContext& ctx, MeshService& mesh, fs::path folder,
                                              std::string account, std::uint64_t generation, bool& saved) {
    auto job = [folder, account] { return saved_device_proof(folder, account); };
    auto proof = co_await rt::spawn_blocking(std::move(job));
    if (!proof) co_return std::unexpected(proof.error());
    const auto& [device_id, signature] = *proof;
    if (!mesh_ssh::enrollment_outbox::valid_id(device_id))
        co_return std::unexpected(MeshError::registration(MeshBrokerError::rejected("Invalid device id").display()));
    auto url = ctx.broker->base_url() + "/api/terminal/mesh/enrollment/devices/" + device_id + "/validate";
    json::Value body = json::Value::object();
    body["signature"] = signature;
    auto valid = co_await ctx.broker->build_request(std::move(url), std::move(body));
    if (!valid && valid.error().kind != MeshBrokerError::Kind::DeviceRevoked)
        co_return std::unexpected(MeshError::registration(valid.error().display()));
    if (auto bound = check_account_binding(mesh, account, generation); !bound) co_return std::unexpected(bound.error());
    if (valid) co_return MeshResult<void>{};
    std::error_code ec;
    fs::remove(folder / mesh_ssh::enrollment_outbox::kEnrollmentFile, ec);
    if (ec) co_return std::unexpected(MeshError::io(ec.message()));
    saved = false;
    at(log::Level::Info, "[Mesh] Saved Mesh device revoked; requesting browser approval again");
    co_return MeshResult<void>{};
}

// Before the daemon starts: the saved device confirmed (or dropped), its network key checked, and, for a
// fresh enrolment, the cancellations of abandoned requests delivered.
rt::Task<MeshResult<void>> prepare_enrolment(const EnrollmentContext& ctx, std::shared_ptr<MeshService> mesh,
                                             fs::path folder, std::string account, std::uint64_t generation,
                                             bool& saved) {
    const auto outbox = mesh->paths()->data_dir() / mesh_ssh::enrollment_outbox::kOutboxFolder;
    const auto origin = ctx.broker->base_url();
    // A record whose own request is still queued for cancellation was written by an enable that never
    // committed (the program ended in between): that enrolment is rolled back, not reused.
    if (auto device = saved ? saved_device_id(folder) : std::nullopt;
        device && co_await outbox_cancels(outbox, origin, *device)) {
        std::error_code ec;
        fs::remove(folder / mesh_ssh::enrollment_outbox::kEnrollmentFile, ec);
        if (ec) co_return std::unexpected(MeshError::io(ec.message()));
        saved = false;
        at(log::Level::Info, "[Mesh] Saved Mesh enrollment never completed; rolling it back");
    }
    if (saved) {
        auto checked = co_await check_saved_device(ctx, *mesh, folder, account, generation, saved);
        if (!checked) co_return checked;
    }
    if (auto key = check_saved_network_key(folder, account); !key) co_return key;
    if (saved) co_return MeshResult<void>{};
    auto pending = co_await outbox_has_pending(outbox, origin);
    if (!pending) co_return std::unexpected(pending.error());
    if (!*pending) co_return MeshResult<void>{};
    if (auto drained = co_await drain_outbox(ctx, outbox); !drained) co_return drained;
    pending = co_await outbox_has_pending(outbox, origin);
    if (!pending) co_return std::unexpected(pending.error());
    if (*pending)
        co_return std::unexpected(MeshError::registration(
            "Previous Mesh enrollment cancellation is pending; retry after it is acknowledged"));
    co_return MeshResult<void>{};
}

// The enrolment failed: the mesh fails with it while the daemon is still this enable's.
rt::Task<void> enrolment_failed(std::shared_ptr<MeshService> mesh, const std::string& account, std::uint64_t generation,
                                std::optional<std::uint32_t> pid) {
    auto guard = co_await mesh->op_lock().lock();
    if (check_account_binding(*mesh, account, generation) && records_sidecar(*mesh, pid))
        co_await mark_failed(mesh, "Mesh enrollment did not complete");
}

struct Registered {
    std::string tailnet_ip;
    std::optional<std::string> dns;
    std::optional<std::string> node;
};

// A self row the user deleted before is removed for good, so the publication below does not meet it.
rt::Task<void> drop_pending_delete_self_row(std::shared_ptr<MeshService> mesh, fs::path folder) {
    auto db = mesh->db();
    if (!db) co_return;
    auto job = [db, folder] {
        auto id = identity::load_or_create_host_id(folder);
        if (!id || db->get_host_sync_status(*id) != 2) return;
        at(log::Level::Info, "[Mesh] enable hard-deleting pending_delete self row before re-push host_id:{}", *id);
        (void)db->delete_host(*id);
    };
    co_await rt::spawn_blocking(std::move(job));
}

// The waiting enable: the completion's answer, or the caller's departure, which closes the reply.
rt::Task<MeshResult<MeshStatusView>> await_completion(std::shared_ptr<EnableReply> reply, rt::CancelToken caller) {
    auto gone = caller.on_cancel([reply] { reply->close_receiver(); });
    auto answer = co_await reply->receive();
    if (!answer) co_return std::unexpected(MeshError::registration("Mesh completion failed; enrollment rolled back"));
    co_return std::move(*answer);
}

}  // namespace

rt::Task<void> mark_failed(std::shared_ptr<MeshService> mesh, std::string reason) {
    std::unique_ptr<KillSignal> kill;
    std::shared_ptr<Supervisor> supervisor;
    std::unique_ptr<BackgroundTask> background;
    {
        std::lock_guard l(mesh->inner_lock());
        auto& in = mesh->inner();
        in.state = MeshState::failed(std::move(reason));
        in.sidecar_pid.reset();
        kill = std::move(in.kill_signal);
        supervisor = std::move(in.supervisor);
        background = std::move(in.health_loop);
    }
    background.reset();
    if (kill) kill->fire();
    if (supervisor) co_await join_supervisor(supervisor, "mark_failed", mesh->timings());
}

rt::Task<MeshResult<MeshStatusView>> mesh_enable_start(std::optional<EnrollmentContext> context,
                                                       std::shared_ptr<MeshService> mesh, std::string auth_key,
                                                       std::string control_url, std::string hostname,
                                                       std::string account, std::uint64_t generation) {
    auto guard = co_await mesh->op_lock().lock();
    if (!guard) co_return fail_with(MeshError::Kind::Io, "Mesh operation cancelled");
    if (auto bound = check_account_binding(*mesh, account, generation); !bound)
        co_return std::unexpected(bound.error());
    if (auto k = mesh->state().kind; k == MeshState::Kind::Starting || k == MeshState::Kind::Running)
        co_return fail_with(MeshError::Kind::AlreadyEnabled);
    at(log::Level::Info, "[Mesh] enable login_server:{} hostname:{}", control_url, hostname);

    const auto folder = mesh_state_dir(*mesh->paths());
    std::error_code ec;
    fs::create_directories(folder.parent_path(), ec);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        co_return fail_with(MeshError::Kind::Io, last_os_error());
    bool saved = fs::exists(folder / mesh_ssh::enrollment_outbox::kEnrollmentFile, ec);
    if (context)
        if (auto ready = co_await prepare_enrolment(*context, mesh, folder, account, generation, saved); !ready)
            co_return std::unexpected(ready.error());

    auto ensure = [folder] { return identity::ensure_identity(folder, identity::kMeshKeyComment); };
    auto id = co_await rt::spawn_blocking(std::move(ensure));
    if (!id) {
        at(log::Level::Warn,
           "[Mesh] mesh identity generate failed err:{} — incoming SSH will be impossible until resolved",
           id.error().display());
    } else if (auto fp = identity::fingerprint_of(*id)) {
        at(log::Level::Info, "[Mesh] mesh identity ready fingerprint:{}", *fp);
    }
    kill_orphan_sidecars(folder);

    const auto data_dir = mesh->paths()->data_dir();
    auto executable = locate_sidecar(data_dir, own_program());
    if (!executable) co_return std::unexpected(executable.error());
    const auto socket = pipe_name(data_dir);
    auto client = mesh_daemon::LocalApiClient(socket, mesh->timings().exchange_limit);
    ensure_private_dir(data_dir / "logs");
    const auto socks5_port = choose_socks5_port(data_dir, mesh->timings().socks5_port);
    auto child = spawn_sidecar(*executable, folder, socket, data_dir, socks5_port);
    if (!child) co_return std::unexpected(child.error());
    const std::optional<std::uint32_t> pid = static_cast<std::uint32_t>((*child)->pid());
    auto kill = std::make_unique<KillSignal>();
    auto supervisor = start_supervisor(std::move(*child), mesh, kill->token, socket);
    {
        std::lock_guard l(mesh->inner_lock());
        auto& in = mesh->inner();
        in.sidecar_pid = pid;
        in.socks5_port = socks5_port;
        in.supervisor = std::move(supervisor);
        in.kill_signal = std::move(kill);
        in.state = MeshState{MeshState::Kind::Starting};
    }

    if (auto missing = co_await wait_for_socket(mesh, socket, pid)) {
        at(log::Level::Error, "[Mesh] socket never appeared path:{} err:{}", socket.string(), *missing);
        if (records_sidecar(*mesh, pid))
            co_await mark_failed(mesh, "tailscaled didn't open LocalAPI socket: " + *missing);
        co_return fail_with(MeshError::Kind::Registration, *missing);
    }
    const auto registered_name = mesh_hostname::sanitize(hostname);
    if (registered_name != hostname)
        at(log::Level::Info, "[Mesh] registration hostname sanitized raw:{} registered:{}", hostname, registered_name);
    if (context && !saved) {
        if (auto out = co_await mesh_daemon::localapi_request(client, "POST", "/localapi/v0/logout"); !out) {
            co_await mark_failed(mesh, "Mesh revoked identity logout failed: " + out.error().display());
            co_return fail_with(MeshError::Kind::Registration, out.error().display());
        }
    }
    if (auto reg = co_await register_daemon(client, auth_key, control_url, registered_name, saved); !reg) {
        at(log::Level::Error, "[Mesh] LocalAPI /start failed err:{}", reg.error().display());
        co_await mark_failed(mesh, "registration failed: " + reg.error().display());
        co_return fail_with(MeshError::Kind::Registration, reg.error().display());
    }
    guard.release();

    std::optional<mesh_ssh::PendingCancellation> staged;
    if (context) {
        EnrollmentInputs inputs{pid, hostname, control_url, saved, mesh, client, *context, account, generation};
        auto enrolled = co_await mesh_enrollment_request(std::move(inputs));
        if (!enrolled) {
            co_await enrolment_failed(mesh, account, generation, pid);
            co_return std::unexpected(enrolled.error());
        }
        staged = std::move(*enrolled);
    }

    auto owned = co_await mesh->op_lock().lock();
    if (!owned) co_return fail_with(MeshError::Kind::Io, "Mesh operation cancelled");
    if (auto bound = check_account_binding(*mesh, account, generation); !bound)
        co_return std::unexpected(bound.error());
    if (!records_sidecar(*mesh, pid)) co_return fail_with(MeshError::Kind::AccountChanged);
    auto status = co_await mesh_daemon::wait_until_running(client, mesh->timings().running_wait);
    if (!status) {
        at(log::Level::Error, "[Mesh] status poll failed err:{}", status.error().display());
        co_await mark_failed(mesh, "status poll failed: " + status.error().display());
        co_return fail_with(MeshError::Kind::Registration, status.error().display());
    }
    if (status->backend_state.kind != BackendState::Kind::Running) {
        auto message = classify_login_error(status->backend_state, status->health, control_url);
        at(log::Level::Warn, "[Mesh] {}", message);
        co_await mark_failed(mesh, message);
        co_return fail_with(MeshError::Kind::Registration, message);
    }
    // A daemon that runs without an address has not registered: publishing a placeholder address would send
    // the account's other devices to their own machine.
    if (status->tailscale_ips.empty()) {
        const std::string message = "tailscaled reported no tailnet address";
        at(log::Level::Warn, "[Mesh] {}", message);
        co_await mark_failed(mesh, "registration failed: " + message);
        co_return fail_with(MeshError::Kind::Registration, message);
    }
    Registered r{status->tailscale_ips.front(), status->self_dns_name, status->self_id};
    at(log::Level::Info, "[Mesh] registered tailnet_ip:{} node_id:{}", r.tailnet_ip, r.node.value_or("?"));

    co_await drop_pending_delete_self_row(mesh, folder);
    bool accepting = false;
    {
        std::lock_guard l(mesh->inner_lock());
        mesh->inner().self_label = hostname;
        accepting = mesh->inner().accepting_incoming;
    }
    // Named: GCC 12 destroys an aggregate temporary written inside a co_await expression twice.
    SelfHostInputs self{hostname, r.tailnet_ip, r.node, accepting};
    (void)co_await self_push(mesh, std::move(self));
    std::unique_ptr<BackgroundTask> background;
    if (context)
        background =
            std::make_unique<BackgroundTask>(start_authority_refresh(mesh, context->broker, account, generation));
    else if (auto loop = start_health_task(mesh, mesh->timings().health_period))
        background = std::make_unique<BackgroundTask>(std::move(*loop));
    {
        std::lock_guard l(mesh->inner_lock());
        auto& in = mesh->inner();
        if (in.state.kind != MeshState::Kind::Starting) {
            at(log::Level::Warn,
               "[Mesh] enable: state changed under us from Starting to {} — aborting Running transition",
               in.state.debug());
            co_return fail_with(MeshError::Kind::Registration, "tailscaled died mid-registration");
        }
        in.health_loop = std::move(background);
        // Git is found on this platform without looking.
        in.local_git_missing = false;
    }
    auto reply = std::make_shared<EnableReply>();
    EnableHandoff handoff{account, generation, std::move(staged), r.tailnet_ip, r.dns,
                          r.node,  pid,        std::move(owned),  mesh,         reply};
    rt::spawn(mesh_enable_task(std::move(handoff)));
    rt::CancelToken caller = context ? context->caller : rt::CancelToken();
    co_return co_await await_completion(reply, std::move(caller));
}

}  // namespace orv::mesh_service
