// The mesh commands: on and off, status, peers and ping through the mesh daemon; incoming connections and the
// access policy that says which devices may log in; the device list and debug information; the device's
// public key line and private key text (made on first use), the platform opt-out flag, the identity reset,
// and the guided git install this platform does not have.
#include <cctype>
#include <cmath>

#include "app_state/app_state.hpp"
#include "commands/command.hpp"
#include "commands/families.hpp"
#include "filelog/log.hpp"
#include "flows/approval_page.hpp"
#include "services/mesh/access_policy.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/mesh_diagnostics.hpp"
#include "services/mesh/mesh_enrollment.hpp"
#include "services/mesh/mesh_identity.hpp"
#include "services/mesh/mesh_incoming.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_daemon/local_api.hpp"
#include "services/mesh_ssh/identity.hpp"
#include "utils/http_client.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
constexpr std::string_view kTarget = "orvantix_terminal::commands::mesh";

// The identity of the mesh state folder, made when missing; "" (and one warning) when that fails.
rt::Task<std::optional<mesh_ssh::DeviceIdentity>> load_identity(App& app, std::string_view command) {
    // Worked out before the job is made and captured by value, so the pool thread needs nothing
    // from App.
    auto folder = mesh_service::mesh_state_dir(*app.state->mesh->paths());
    // A named job: GCC 12 destroys a capturing lambda written inside a co_await expression twice.
    auto job = [folder] { return mesh_ssh::identity::ensure_identity(folder, mesh_ssh::identity::kMeshKeyComment); };
    auto id = co_await rt::spawn_blocking(std::move(job));
    if (!id) {
        // The command name tells the two callers apart in the log. The error text stops here:
        // callers see only that there is no identity.
        log::at(log::Level::Warn, kTarget, "[Mesh] {} — ensure_identity err:{}", command, id.error().display());
        co_return std::nullopt;
    }
    co_return std::move(*id);
}

// Replies with the public key line, or with an empty string when the identity could not be loaded
// or made. It does not fail the command, so a caller has to test for the empty string.
Reply mesh_self_pubkey(App& app, const Args&) {
    auto id = co_await load_identity(app, "mesh_self_pubkey");
    co_return json::Value(id ? id->public_openssh : std::string());
}

// Follows the same rule as mesh_self_pubkey: an empty string stands for failure. Either command
// may be the one that creates the identity. The key text goes into the reply and is not logged
// here.
Reply mesh_self_private_key(App& app, const Args&) {
    auto id = co_await load_identity(app, "mesh_self_private_key");
    co_return json::Value(id ? id->private_openssh : std::string());
}

// Does nothing beyond its log line and always fails, so a caller must be ready for the error text.
Reply mesh_install_git(App&, const Args&) {
    log::at(log::Level::Info, kTarget, "[Mesh] mesh_install_git os:{}", "linux");
    co_return fail("no guided git install on this platform");
}

// The flag is read on the blocking pool, not on the coroutine's own thread; the job captures its
// own copy of the mesh pointer instead of a reference to app.
Reply mesh_platform_opt_out(App& app, const Args&) {
    auto mesh = app.state->mesh;
    auto job = [mesh] { return mesh_service::read_platform_opt_out_command(*mesh); };
    auto flag = co_await rt::spawn_blocking(std::move(job));
    if (!flag) co_return fail(flag.error());
    co_return json::Value(*flag);
}

// Replies with the value the service reports as in force, not with an echo of the argument, so the
// caller should show the reply.
Reply mesh_set_platform_opt_out(App& app, const Args& args) {
    ORV_CO_TRY(opt_out, args.get<bool>("optOut"));
    auto in_force = co_await mesh_service::set_platform_opt_out(app.state->mesh, opt_out);
    if (!in_force) co_return fail(in_force.error());
    co_return json::Value(*in_force);
}

Reply mesh_reset_identity(App& app, const Args&) {
    auto reset = co_await mesh_service::reset_identity(app.state->mesh, app.state->mesh_broker);
    if (!reset) co_return fail(reset.error().display());
    co_return json::Value(nullptr);
}

Reply mesh_status(App& app, const Args&) {
    auto view = co_await app.state->mesh->status();
    co_return json::in_order(view.to_json());
}

// Takes the operation lock itself, because disable_locked expects its caller to hold it. The reply
// is a status read anew after the disable.
Reply mesh_disable(App& app, const Args&) {
    log::at(log::Level::Info, kTarget, "[Mesh] mesh_disable");
    auto mesh = app.state->mesh;
    auto guard = co_await mesh->op_lock().lock();
    // An empty guard means the lock was not obtained; the mesh must not be touched then.
    if (!guard) co_return fail("Mesh operation cancelled");
    auto disabled = co_await mesh_service::disable_locked(mesh);
    // Released before the error check, so both outcomes let the next operation in before the reply
    // is built, and the status read below runs without the lock.
    guard.release();
    if (!disabled) co_return fail(disabled.error().display());
    co_return json::in_order((co_await mesh->status()).to_json());
}

// The enrolment's approval page in the browser (approved by the program itself under the stand-in's test
// setting, as the vault's approval pages are).
rt::Task<Status> open_approval_page(std::string url) {
    auto opened = co_await approval_page::open(std::move(url));
    if (!opened) co_return fail(std::move(opened.error()));
    co_return Status{};
}

// Pins the account and its generation before the first co_await, asks the broker for the enrolment
// settings, and starts the enrolment only if they belong to that same account. The reply is the
// view the start returns.
Reply mesh_enable(App& app, const Args& args) {
    ORV_CO_TRY(hostname, args.get<std::string>("hostname"));
    log::at(log::Level::Info, kTarget, "[Mesh] mesh_enable hostname:{}", hostname);
    auto mesh = app.state->mesh;
    auto account = mesh->paths()->current_account_id();
    if (!account) co_return fail(MeshError::of(MeshError::Kind::AccountChanged).display());
    const auto generation = mesh->account_generation();
    auto config = co_await app.state->mesh_broker->enrollment_configuration();
    if (!config) co_return fail(MeshError::registration(config.error().display()).display());
    // The account may change while the broker is being asked. If A was current at the start and
    // the settings come back for B, the command ends with AccountChanged and no enrolment begins.
    if (config->account != *account) co_return fail(MeshError::of(MeshError::Kind::AccountChanged).display());
    // The values are positional and must keep the order EnrollmentContext expects.
    // open_approval_page and browser_address are passed as functions for the enrolment to call,
    // not called here.
    EnrollmentContext context{app.state->mesh_broker, app.handle.events, open_approval_page,
                              browser_address,        rt::CancelToken(), self_approved_sign_in()};
    // account is moved away here, so the comparison above has to come first. The generation goes
    // along so that the enrolment is tied to the account state seen at the start.
    auto view = co_await mesh_service::mesh_enable_start(std::move(context), mesh, "", config->login_server,
                                                         std::move(hostname), std::move(*account), generation);
    if (!view) co_return fail(view.error().display());
    co_return json::in_order(view->to_json());
}

// A missing value becomes JSON null, so the peer rows keep the same keys whatever the daemon knows
// about a peer.
json::Ordered optional_json(const std::optional<std::string>& v) { return v ? json::Ordered(*v) : json::Ordered(); }

// A mesh that is not running counts as having no peers: the reply is an empty array and the daemon
// is not asked. A failed request to a running daemon is an error, so the two cases stay distinct.
Reply mesh_peers(App& app, const Args&) {
    auto mesh = app.state->mesh;
    if (mesh->state().kind != MeshState::Kind::Running) co_return json::Value::array();
    auto status = co_await mesh_daemon::get_status(mesh_service::local_api_client(*mesh));
    if (!status) co_return fail(MeshError::of(MeshError::Kind::LocalApi, status.error().display()).display());
    json::Ordered rows = json::Ordered::array();
    for (const auto& p : status->peers) {
        json::Ordered row;
        row["tailnetIp"] = optional_json(p.tailnet_ip);
        row["hostname"] = optional_json(p.hostname);
        row["online"] = p.online;
        row["method"] = optional_json(p.method);
        row["directAddressFamily"] = optional_json(p.direct_address_family);
        row["relayRegion"] = optional_json(p.relay_region);
        row["lastHandshakeMs"] = p.last_handshake_ms;
        rows.push_back(std::move(row));
    }
    co_return json::in_order(rows);
}

// Percent-encodes text byte by byte for use as a query value, keeping letters, digits and - . _ ~
// as they are. "fd7a::1" becomes "fd7a%3A%3A1", and "a&b" becomes "a%26b".
std::string query_value(std::string_view text) {
    std::string out;
    // unsigned char matters: std::isalnum is undefined for negative values other than EOF, and a
    // negative number would not format as two hex digits.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~')
            out += static_cast<char>(c);
        else
            out += fmt::format("%{:02X}", c);
    }
    return out;
}

// Unlike mesh_peers, fails with NotEnabled when the mesh is not running. A ping the daemon answers
// with an error of its own is still a successful command, and that text goes into the reply's
// error key.
Reply mesh_ping_peer(App& app, const Args& args) {
    ORV_CO_TRY(ip, args.get<std::string>("tailnetIp"));
    auto mesh = app.state->mesh;
    if (mesh->state().kind != MeshState::Kind::Running)
        co_return fail(MeshError::of(MeshError::Kind::NotEnabled).display());
    auto client = mesh_service::local_api_client(*mesh);
    auto local_api_error = [](const std::string& text) {
        return MeshError::of(MeshError::Kind::LocalApi, text).display();
    };
    // The address is the caller's text, so it is encoded; a raw & in it would otherwise start
    // another query parameter.
    auto body = co_await mesh_daemon::localapi_request(
        client, "POST", fmt::format("/localapi/v0/ping?ip={}&type={}", query_value(ip), "disco"));
    if (!body) co_return fail(local_api_error(body.error().display()));
    auto result = mesh_daemon::read_ping_result(*body);
    // An unreadable answer is wrapped as a Json error of the local API first, so its text takes
    // the same form as that of a failed request.
    if (!result)
        co_return fail(local_api_error(
            mesh_daemon::LocalApiError{mesh_daemon::LocalApiError::Kind::Json, result.error()}.display()));
    json::Ordered out;
    const double ms = result->latency_seconds * 1000;
    // The latency is given only when the daemon reported no error and the number is finite, as
    // JSON has no NaN or infinity. 0.0234 seconds gives latencyMs 23.4 and a null error; an error
    // text gives a null latencyMs and that text.
    out["latencyMs"] = result->err.empty() && std::isfinite(ms) ? json::Ordered(ms) : json::Ordered();
    out["error"] = result->err.empty() ? json::Ordered() : json::Ordered(result->err);
    co_return json::in_order(out);
}

std::string account_changed() { return MeshError::of(MeshError::Kind::AccountChanged).display(); }

// Replies with the view the service returns after the change, so the caller need not ask for the
// status again.
Reply mesh_set_accepting_incoming(App& app, const Args& args) {
    ORV_CO_TRY(accept, args.get<bool>("accept"));
    auto view = co_await mesh_service::set_accepting_incoming(app.state->mesh, accept);
    if (!view) co_return fail(view.error().display());
    co_return json::in_order(view->to_json());
}

// Notes the account and generation before waiting for the operation lock and checks them again
// once it is held, so that the policy of one account is not returned to a request made under
// another.
Reply mesh_get_ssh_access_policy(App& app, const Args&) {
    auto mesh = app.state->mesh;
    auto account = mesh->paths()->current_account_id();
    if (!account) co_return fail(account_changed());
    const auto generation = mesh->account_generation();
    auto guard = co_await mesh->op_lock().lock();
    // If the account changes from A to B while another operation holds the lock, the check fails
    // and the policy is not read. A lock that was not obtained gives the same error text.
    if (!guard || !mesh_service::check_account_binding(*mesh, *account, generation)) co_return fail(account_changed());
    auto policy = co_await mesh_service::read_access_policy(mesh);
    // Held until the policy has been read, so an operation that takes the lock cannot change the
    // mesh halfway through the read.
    guard.release();
    if (!policy) co_return fail(policy.error().display());
    co_return json::in_order(policy->to_json());
}

Reply mesh_set_ssh_access_policy(App& app, const Args& args) {
    ORV_CO_TRY(raw, args.get<json::Value>("policy"));
    // Parsed before anything else is looked at, so a malformed policy is refused with the parser's
    // error and never reaches save_access_policy.
    ORV_CO_TRY(policy, MeshSshAccessPolicy::from_value(raw));
    auto mesh = app.state->mesh;
    const auto generation = mesh->account_generation();
    auto account = mesh->paths()->current_account_id();
    if (!account) co_return fail(account_changed());
    // No lock is taken here; the account and generation go with the policy to tie the save to the
    // account seen above. The reply is built from the policy the service returns, not from the
    // argument.
    auto saved = co_await mesh_service::save_access_policy(mesh, std::move(*account), generation, std::move(policy));
    if (!saved) co_return fail(saved.error().display());
    co_return json::in_order(saved->to_json());
}

Reply mesh_list_ssh_access_devices(App& app, const Args&) {
    auto devices = co_await mesh_service::list_ssh_access_devices(app.state->mesh);
    if (!devices) co_return fail(devices.error().display());
    co_return json::in_order(list_json(*devices, mesh_device_json));
}

Reply mesh_debug_info(App& app, const Args&) {
    auto info = co_await mesh_service::debug_info(app.state->mesh);
    if (!info) co_return fail(info.error().display());
    // Two levels to tell apart: a failed lookup was answered above with an error, while a lookup
    // that succeeded with nothing to show gives null.
    if (!*info) co_return json::Value(nullptr);
    co_return json::in_order((*info)->to_json());
}

}  // namespace

// The handlers are local to this source file, so this table is how the rest of the program reaches
// them. The argument names must match what the handlers read, such as "optOut" and "tailnetIp".
void register_mesh_commands(CommandTable& t) {
    t.add_async("mesh_enable", {"hostname"}, mesh_enable);
    t.add_async("mesh_disable", {}, mesh_disable);
    t.add_async("mesh_status", {}, mesh_status);
    t.add_async("mesh_peers", {}, mesh_peers);
    t.add_async("mesh_ping_peer", {"tailnetIp"}, mesh_ping_peer);
    t.add_async("mesh_self_pubkey", {}, mesh_self_pubkey);
    t.add_async("mesh_self_private_key", {}, mesh_self_private_key);
    t.add_async("mesh_install_git", {}, mesh_install_git);
    t.add_async("mesh_platform_opt_out", {}, mesh_platform_opt_out);
    t.add_async("mesh_set_platform_opt_out", {"optOut"}, mesh_set_platform_opt_out);
    t.add_async("mesh_reset_identity", {}, mesh_reset_identity);
    t.add_async("mesh_set_accepting_incoming", {"accept"}, mesh_set_accepting_incoming);
    t.add_async("mesh_get_ssh_access_policy", {}, mesh_get_ssh_access_policy);
    t.add_async("mesh_set_ssh_access_policy", {"policy"}, mesh_set_ssh_access_policy);
    t.add_async("mesh_list_ssh_access_devices", {}, mesh_list_ssh_access_devices);
    t.add_async("mesh_debug_info", {}, mesh_debug_info);
}

}  // namespace orv::commands
