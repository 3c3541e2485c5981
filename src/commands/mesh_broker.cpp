// The mesh broker commands: the broker's status, the account's devices (this device's own marked) and their
// revocation, and the account's security events with their acknowledgement. Answers keep the broker's snake_case keys.
#include "app_state/app_state.hpp"
#include "commands/command.hpp"
#include "commands/families.hpp"
#include "filelog/log.hpp"
#include "flows/mesh_security_events.hpp"
#include "services/mesh/enrollment_record.hpp"
#include "services/mesh/mesh_service.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
constexpr std::string_view kTarget = "orvantix_terminal::commands::mesh";

Reply mesh_broker_status(App& app, const Args&) {
    auto status = co_await app.state->mesh_broker->status();
    if (!status) co_return fail(status.error().display());
    co_return json::in_order(status->to_json());
}

// Each device as the broker lists it, and "this_device": whether it is the one this device's saved enrolment
// names.
Reply mesh_list_devices(App& app, const Args&) {
    auto devices = co_await app.state->mesh_broker->list_devices();
    if (!devices) co_return fail(devices.error().display());
    auto folder = mesh_service::mesh_state_dir(*app.state->mesh->paths());
    // A named job: GCC 12 destroys a capturing lambda written inside a co_await expression twice.
    auto read_own = [folder] { return mesh_service::saved_device_id(folder); };
    auto own = co_await rt::spawn_blocking(std::move(read_own));
    json::Ordered out = json::Ordered::array();
    for (const auto& d : *devices) {
        auto row = d.to_json();
        row["this_device"] = own && *own == d.id;
        out.push_back(std::move(row));
    }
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
