// Local port forwards: port_forward_start_local, port_forward_start_remote, port_forward_stop,
// port_forward_remove, port_forward_list and port_forward_get.
#include <fmt/format.h>

#include "commands/families.hpp"
#include "commands/logged_call.hpp"
#include "filelog/log.hpp"
#include "services/auth/auth_service.hpp"
#include "services/forward/port_forward_service.hpp"

namespace orv::commands {
namespace {

using Reply = rt::Task<Result<json::Value>>;
constexpr std::string_view kTarget = "orvantix_terminal::commands::port_forward";

template <typename... Args>
void pf_info(fmt::format_string<Args...> f, Args&&... args) {
    log::at(log::Level::Info, kTarget, f, std::forward<Args>(args)...);
}
template <typename... Args>
void pf_warn(fmt::format_string<Args...> f, Args&&... args) {
    log::at(log::Level::Warn, kTarget, f, std::forward<Args>(args)...);
}

// Usage events go to the tracker once it runs; nothing is recorded before that.
rt::Task<void> track_forward_event(const App& app, std::string name, json::Value properties = nullptr) {
    return tracking::track_in(app.state->tracking, std::move(name), std::move(properties));
}

Reply start_local(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("forwardId"));
    ORV_CO_TRY(ssh_id, a.get<std::string>("sshId"));
    ORV_CO_TRY(local_port, a.get<std::uint16_t>("localPort"));
    ORV_CO_TRY(remote_host, a.get<std::string>("remoteHost"));
    ORV_CO_TRY(remote_port, a.get<std::uint16_t>("remotePort"));
    {
        auto signed_in = co_await auth_service::require_authenticated(app.state->auth);
        if (!signed_in) co_return fail(signed_in.error());
    }
    const CallLines lines{fmt::format("[PF] port_forward_start_local fwd_id:{} ssh_id:{} local_port:{} remote:{}:{}",
                                      id, ssh_id, local_port, remote_host, remote_port),
                          fmt::format("[PF] port_forward_start_local failed fwd_id:{}", id), ""};
    auto started = app.state->port_forwards->start_local(id, ssh_id, local_port, remote_host, remote_port);
    auto port = co_await logged_await(kTarget, lines, std::move(started));
    if (!port) co_return fail(port.error());
    pf_info("[PF] port_forward_start_local ok fwd_id:{} effective_port:{}", id, *port);
    json::Value kind = {{"kind", "local"}};
    co_await track_forward_event(app, "port_forward_created", std::move(kind));
    co_return json::Value(*port);
}

Reply start_remote(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("forwardId"));
    ORV_CO_TRY(ssh_id, a.get<std::string>("sshId"));
    ORV_CO_TRY(remote_port, a.get<std::uint16_t>("remotePort"));
    ORV_CO_TRY(local_host, a.get<std::string>("localHost"));
    ORV_CO_TRY(local_port, a.get<std::uint16_t>("localPort"));
    {
        auto signed_in = co_await auth_service::require_authenticated(app.state->auth);
        if (!signed_in) co_return fail(signed_in.error());
    }
    pf_info("[PF] port_forward_start_remote fwd_id:{} ssh_id:{} remote_port:{} local:{}:{}", id, ssh_id, remote_port,
            local_host, local_port);
    auto r = co_await app.state->port_forwards->start_remote(id, ssh_id, remote_port, local_host, local_port);
    const std::string error = r ? std::string() : r.error();
    pf_warn("[PF] port_forward_start_remote failed fwd_id:{} error:{}", id, error);
    co_return fail(error);
}

Reply stop(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("forwardId"));
    const CallLines lines{fmt::format("[PF] port_forward_stop fwd_id:{}", id), "",
                          fmt::format("[PF] port_forward_stop ok fwd_id:{}", id)};
    co_await logged_await(kTarget, lines, app.state->port_forwards->stop(id));
    co_await track_forward_event(app, "port_forward_deleted");
    co_return json::Value(nullptr);
}

Reply remove(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("forwardId"));
    const CallLines lines{fmt::format("[PF] port_forward_remove fwd_id:{}", id), "",
                          fmt::format("[PF] port_forward_remove ok fwd_id:{}", id)};
    co_await logged_await(kTarget, lines, app.state->port_forwards->remove(id));
    co_await track_forward_event(app, "port_forward_deleted");
    co_return json::Value(nullptr);
}

Reply list(App& app, const Args&) {
    pf_info("[PF] port_forward_list");
    auto all = co_await app.state->port_forwards->list();
    pf_info("[PF] port_forward_list ok count:{}", all.size());
    json::Value out = json::Value::array();
    for (const auto& f : all) out.push_back(f.to_value());
    co_return out;
}

Reply get(App& app, const Args& a) {
    ORV_CO_TRY(id, a.get<std::string>("forwardId"));
    pf_info("[PF] port_forward_get fwd_id:{}", id);
    auto found = co_await app.state->port_forwards->get(id);
    pf_info("[PF] port_forward_get found:{} fwd_id:{}", found.has_value(), id);
    co_return found ? found->to_value() : json::Value(nullptr);
}

}  // namespace

void register_port_forward_commands(CommandTable& t) {
    t.add_async("port_forward_start_local", {"forwardId", "sshId", "localPort", "remoteHost", "remotePort"},
                start_local);
    t.add_async("port_forward_start_remote", {"forwardId", "sshId", "remotePort", "localHost", "localPort"},
                start_remote);
    t.add_async("port_forward_stop", {"forwardId"}, stop);
    t.add_async("port_forward_remove", {"forwardId"}, remove);
    t.add_async("port_forward_list", {}, list);
    t.add_async("port_forward_get", {"forwardId"}, get);
}

}  // namespace orv::commands
