// The account's cloud machines: cloud_vm_list, cloud_vm_set_display_name and cloud_vm_ssh_access. Each call
// builds its service object from the application state and drops it when it answers.
#include "commands/families.hpp"
#include "services/vscode/cloud_vm_service.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;

Result<cloud_vm_service::CloudVmService> service_of(App& app, const Args& a) {
    if (!app.state || !app.state->auth) return fail(missing_state("auth", a.command()));
    if (!app.state->paths) return fail(missing_state("paths", a.command()));
    return cloud_vm_service::CloudVmService(app.state->auth, app.state->paths);
}

Reply list(App& app, const Args& a) {
    ORV_CO_TRY(service, service_of(app, a));
    auto vms = co_await service.list_vms();
    if (!vms) co_return fail(std::move(vms.error()));
    co_return json::in_order(vms->to_json());
}

Reply set_display_name(App& app, const Args& a) {
    ORV_CO_TRY(vm_name, a.get<std::string>("vmName"));
    ORV_CO_TRY(display_name, a.get<std::string>("displayName"));
    ORV_CO_TRY(service, service_of(app, a));
    auto name = co_await service.set_display_name(std::move(vm_name), std::move(display_name));
    if (!name) co_return fail(std::move(name.error()));
    co_return json::Value(*name);
}

Reply ssh_access(App& app, const Args& a) {
    ORV_CO_TRY(vm_name, a.opt<std::string>("vmName"));
    ORV_CO_TRY(service, service_of(app, a));
    auto access = co_await service.ssh_access(std::move(vm_name));
    if (!access) co_return fail(std::move(access.error()));
    co_return json::in_order(access->to_json());
}

}  // namespace

void register_cloud_vm_commands(CommandTable& t) {
    t.add_async("cloud_vm_list", {}, list);
    t.add_async("cloud_vm_set_display_name", {"vmName", "displayName"}, set_display_name);
    t.add_async("cloud_vm_ssh_access", {"vmName?"}, ssh_access);
}

}  // namespace orv::commands
