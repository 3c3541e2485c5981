// The VPN mode: vpn_start, vpn_stop and vpn_status.
#include <fmt/format.h>

#include "commands/families.hpp"
#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/mesh/mesh_service.hpp"
#include "services/proxy/proxy_config.hpp"
#include "services/vpn/vpn_service.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
constexpr std::string_view kTarget = "orvantix_terminal::commands::vpn";

// An exit reached through the mesh goes through this device's own daemon, wherever it listens.
void resolve_mesh_exit(App& app, ProxyConfig& config) {
    auto* ssh = std::get_if<SshEgressConfig>(&config.egress);
    if (!ssh || !ssh->params || !ssh->params->socks5_proxy) return;
    auto own = mesh_service::own_daemon_socks5(*app.state->mesh, *ssh->params->socks5_proxy);
    if (!own) return;
    ssh->params = std::make_shared<SshConnectParams>(*ssh->params);
    ssh->params->socks5_proxy = std::move(*own);
    ssh->params->via_mesh_daemon = true;
}

Reply start(App& app, const Args& a) {
    ORV_CO_TRY(config, a.get<ProxyConfig>("config"));
    ORV_CO_TRY(mode, a.get<std::string>("mode"));
    resolve_mesh_exit(app, config);
    {
        auto signed_in = co_await auth_service::require_authenticated(app.state->auth);
        if (!signed_in) co_return fail(signed_in.error());
    }
    log::at(log::Level::Info, kTarget, "[VPN] vpn_start mode:{} listen:{}:{}", mode, config.listen_host, config.port);
    auto label = vpn_service::egress_label(config);
    auto started = co_await vpn_service::start(app.state->vpn, std::move(config), mode);
    if (!started) {
        log::at(log::Level::Warn, kTarget, "[VPN] vpn_start failed error:{}", started.error());
        co_return fail(started.error());
    }
    log::at(log::Level::Info, kTarget, "[VPN] vpn_start ok");
    json::Value properties = json::Value::object();
    properties["egress"] = label;
    co_await tracking::track_in(app.state->tracking, "vpn_started", std::move(properties));
    co_return started->to_json();
}

Reply stop(App& app, const Args&) {
    log::at(log::Level::Info, kTarget, "[VPN] vpn_stop");
    co_await app.state->vpn->tun_helper_stop();
    co_await tracking::track_in(app.state->tracking, "vpn_stopped", nullptr);
    co_return json::Value(nullptr);
}

Reply status(App& app, const Args&) { co_return (co_await vpn_service::current_status(app.state->vpn)).to_json(); }

}  // namespace

void register_vpn_commands(CommandTable& t) {
    t.add_async("vpn_start", {"config", "mode"}, start);
    t.add_async("vpn_stop", {}, stop);
    t.add_async("vpn_status", {}, status);
}

}  // namespace orv::commands
