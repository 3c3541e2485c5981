// The mesh broker commands: the broker's status, the account's devices and their revocation, and the
// account's security events with their acknowledgement. Answers keep the broker's snake_case keys.
#include "app_state/app_state.hpp"
#include "commands/command.hpp"
#include "commands/families.hpp"
#include "filelog/log.hpp"
#include "flows/mesh_security_events.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
constexpr std::string_view kTarget = "orvantix_terminal::commands::mesh";

Reply mesh_broker_status(App& app, const Args&) {
    auto status = co_await app.state->mesh_broker->status();
    if (!status) co_return fail(status.error().display());
    co_return json::in_order(status->to_json());
}

Reply mesh_list_devices(App& app, const Args&) {
    auto devices = co_await app.state->mesh_broker->list_devices();
    if (!devices) co_return fail(devices.error().display());
    json::Ordered out = json::Ordered::array();
    for (const auto& d : *devices) out.push_back(d.to_json());
    co_return json::in_order(out);
}

Reply mesh_revoke_device(App& app, const Args& args) {
    ORV_CO_TRY(node_id, args.get<std::string>("nodeId"));
    log::at(log::Level::Info, kTarget, "[Mesh] mesh_revoke_device node_id:{}", node_id);
    auto revoked = co_await app.state->mesh_broker->revoke_device(node_id);
    if (!revoked) co_return fail(revoked.error().display());
    co_return json::Value(nullptr);
}

Result<json::Value> mesh_security_account(App& app, const Args&) {
    auto account = app.state->paths->current_account_id();
    return account ? json::Value(*account) : json::Value(nullptr);
}

Reply mesh_security_events(App& app, const Args& args) {
    ORV_CO_TRY(cursor, args.get<std::uint64_t>("cursor"));
    ORV_CO_TRY(expected, args.opt<std::string>("expectedAccount"));
    co_return co_await mesh_security::events(app.state, cursor, std::move(expected));
}

Reply mesh_security_events_ack(App& app, const Args& args) {
    ORV_CO_TRY(account, args.get<std::string>("account"));
    ORV_CO_TRY(cursor, args.get<std::uint64_t>("cursor"));
    auto done = co_await mesh_security::acknowledge(app.state, std::move(account), cursor);
    if (!done) co_return fail(std::move(done.error()));
    co_return json::Value(nullptr);
}

}  // namespace

void register_mesh_broker_commands(CommandTable& t) {
    t.add_async("mesh_broker_status", {}, mesh_broker_status);
    t.add_async("mesh_list_devices", {}, mesh_list_devices);
    t.add_async("mesh_revoke_device", {"nodeId"}, mesh_revoke_device);
    t.add_sync("mesh_security_account", {}, mesh_security_account);
    t.add_async("mesh_security_events", {"cursor", "expectedAccount?"}, mesh_security_events);
    t.add_async("mesh_security_events_ack", {"account", "cursor"}, mesh_security_events_ack);
}

}  // namespace orv::commands
