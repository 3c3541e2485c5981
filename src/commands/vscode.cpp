// Opening a host's folder in the local VS Code over a live SSH session: vscode_detect_local,
// vscode_prepare_remote, vscode_probe_tunnel, vscode_launch_remote and vscode_stop_remote.
#include "commands/dial_args.hpp"
#include "commands/families.hpp"
#include "services/vscode/vscode_service.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;

Reply detect_local(App&, const Args&) {
    auto detect = [] { return vscode_service::detect_local(); };
    auto found = co_await rt::spawn_blocking(std::move(detect));
    co_return json::in_order(found.to_json());
}

Reply prepare_remote(App& app, const Args& a) {
    ORV_CO_TRY(session_id, a.get<std::string>("sessionId"));
    if (!app.state || !app.state->ssh) co_return fail(missing_state("ssh", a.command()));
    if (!app.state->paths) co_return fail(missing_state("paths", a.command()));
    auto info =
        co_await vscode_service::prepare_remote(app.state->ssh, app.state->paths->data_dir(), std::move(session_id));
    if (!info) co_return fail(std::move(info.error()));
    co_return json::in_order(info->to_json());
}

Reply probe_tunnel(App&, const Args& a) {
    ORV_CO_TRY(port, a.get<std::uint16_t>("localPort"));
    auto probe = [port] { return vscode_service::probe_tunnel(port); };
    auto banner = co_await rt::spawn_blocking(std::move(probe));
    if (!banner) co_return fail(std::move(banner.error()));
    co_return json::Value(*banner);
}

Reply launch_remote(App& app, const Args& a) {
    vscode_service::LaunchRequest r;
    ORV_CO_TRY(record_id, a.get<std::string>("recordId"));
    ORV_CO_TRY(host_key_id, a.get<std::string>("hostKeyId"));
    ORV_CO_TRY(port, a.get<std::uint16_t>("localPort"));
    ORV_CO_TRY(username, a.get<std::string>("username"));
    ORV_CO_TRY(remote_path, a.get<std::string>("remotePath"));
    ORV_CO_TRY(platform, a.opt<std::string>("remotePlatform"));
    if (!app.state || !app.state->paths) co_return fail(missing_state("paths", a.command()));
    r = {std::move(record_id), std::move(host_key_id), port,
         std::move(username),  std::move(remote_path), std::move(platform)};
    auto launch = [data_dir = app.state->paths->data_dir(), r = std::move(r)] {
        return vscode_service::launch_remote(data_dir, r);
    };
    auto launched = co_await rt::spawn_blocking(std::move(launch));
    if (!launched) co_return fail(std::move(launched.error()));
    co_return json::in_order(launched->to_json());
}

Reply stop_remote(App& app, const Args& a) {
    vscode_service::StopTarget t;
    if (auto dial = read_host_dial_args(a, t); !dial) co_return fail(std::move(dial.error()));
    ORV_CO_TRY(live, a.opt<std::string>("liveSessionId"));
    if (!app.state || !app.state->ssh) co_return fail(missing_state("ssh", a.command()));
    t.live_session_id = std::move(live);
    auto n = co_await vscode_service::stop_remote(app.state->ssh, std::move(t));
    if (!n) co_return fail(std::move(n.error()));
    co_return json::Value(*n);
}

}  // namespace

void register_vscode_commands(CommandTable& t) {
    t.add_async("vscode_detect_local", {}, detect_local);
    t.add_async("vscode_prepare_remote", {"sessionId"}, prepare_remote);
    t.add_async("vscode_probe_tunnel", {"localPort"}, probe_tunnel);
    t.add_async("vscode_launch_remote",
                {"recordId", "hostKeyId", "localPort", "username", "remotePath", "remotePlatform?"}, launch_remote);
    auto stop_keys = kHostDialKeys;
    stop_keys.push_back("liveSessionId?");
    t.add_async("vscode_stop_remote", stop_keys, stop_remote);
}

}  // namespace orv::commands
