// The mesh identity commands: the device's public key line and private key text (made on first use), the
// platform opt-out flag, the identity reset, and the guided git install this platform does not have.
#include "app_state.hpp"
#include "commands/command.hpp"
#include "commands/families.hpp"
#include "filelog/log.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/mesh_identity.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/mesh_ssh/identity.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
constexpr std::string_view kTarget = "orvantix_terminal::commands::mesh";

// The identity of the mesh state folder, made when missing; "" (and one warning) when that fails.
rt::Task<std::optional<mesh_ssh::DeviceIdentity>> load_identity(App& app, std::string_view command) {
    auto folder = mesh_service::mesh_state_dir(*app.state->mesh->paths());
    // A named job: GCC 12 destroys a capturing lambda written inside a co_await expression twice.
    auto job = [folder] { return mesh_ssh::identity::ensure_identity(folder, mesh_ssh::identity::kMeshKeyComment); };
    auto id = co_await rt::spawn_blocking(std::move(job));
    if (!id) {
        log::at(log::Level::Warn, kTarget, "[Mesh] {} — ensure_identity err:{}", command, id.error().display());
        co_return std::nullopt;
    }
    co_return std::move(*id);
}

Reply mesh_self_pubkey(App& app, const Args&) {
    auto id = co_await load_identity(app, "mesh_self_pubkey");
    co_return json::Value(id ? id->public_openssh : std::string());
}

Reply mesh_self_private_key(App& app, const Args&) {
    auto id = co_await load_identity(app, "mesh_self_private_key");
    co_return json::Value(id ? id->private_openssh : std::string());
}

Reply mesh_install_git(App&, const Args&) {
    log::at(log::Level::Info, kTarget, "[Mesh] mesh_install_git os:{}", "linux");
    co_return fail("no guided git install on this platform");
}

Reply mesh_platform_opt_out(App& app, const Args&) {
    auto mesh = app.state->mesh;
    auto job = [mesh] { return mesh_service::read_platform_opt_out_command(*mesh); };
    auto flag = co_await rt::spawn_blocking(std::move(job));
    if (!flag) co_return fail(flag.error());
    co_return json::Value(*flag);
}

Reply mesh_set_platform_opt_out(App& app, const Args& args) {
    ORV_CO_TRY(opt_out, args.get<bool>("optOut"));
    auto in_force = co_await mesh_service::set_platform_opt_out(app.state->mesh, opt_out);
    if (!in_force) co_return fail(in_force.error());
    co_return json::Value(*in_force);
}

Reply mesh_reset_identity(App& app, const Args&) {
    auto reset = co_await mesh_service::reset_identity(app.state->mesh);
    if (!reset) co_return fail(reset.error().display());
    co_return json::Value(nullptr);
}

}  // namespace

void register_mesh_commands(CommandTable& t) {
    t.add_async("mesh_self_pubkey", {}, mesh_self_pubkey);
    t.add_async("mesh_self_private_key", {}, mesh_self_private_key);
    t.add_async("mesh_install_git", {}, mesh_install_git);
    t.add_async("mesh_platform_opt_out", {}, mesh_platform_opt_out);
    t.add_async("mesh_set_platform_opt_out", {"optOut"}, mesh_set_platform_opt_out);
    t.add_async("mesh_reset_identity", {}, mesh_reset_identity);
}

}  // namespace orv::commands
