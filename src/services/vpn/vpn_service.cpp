/*
 * Runs at most one published VPN session: a local proxy listener, optionally an SSH exit, and
 * optionally the system proxy setting or a tunnel helper on top. vpn_service::start validates and
 * downloads without a lock, then takes the start/stop lock, tears the old session down and lets
 * start_locked build and publish the new one. Background tasks end through the session's cancel
 * token and report through current_status. The start/stop lock is taken before the session lock,
 * never the other way round. A generation counter, raised by each accepted start and each stop,
 * makes older waiting starts give up.
 */
#include "services/vpn/vpn_service.hpp"

#include <fmt/format.h>

#include <netdb.h>
#include <sys/socket.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <cstring>

#include "core/env_number.hpp"
#include "core/io_error.hpp"
#include "core/text.hpp"
#include "filelog/log.hpp"
#include "services/proxy/proxy_egress.hpp"
#include "services/proxy/resume_worker.hpp"
#include "services/proxy/system_proxy.hpp"
#include "services/vpn/vpn_rule_store.hpp"

namespace orv {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The service's private state, for the operations of this file.
struct VpnAccess {
    static rt::AsyncMutex& start_stop(VpnService& s) { return s.start_stop_lock_; }
    static rt::AsyncMutex& session_lock(VpnService& s) { return s.session_lock_; }
    // The slot of the published session, empty when stopped. It is read and swapped only under
    // session_lock; start_locked fills it and teardown_running empties it.
    static std::shared_ptr<VpnSession>& session(VpnService& s) { return s.session_; }
    // Raised without a lock, so that a stop can outdate a start that is still downloading its
    // ruleset or queueing for the start/stop lock.
    static std::atomic<std::uint64_t>& generation(VpnService& s) { return s.generation_; }
    static std::shared_ptr<EventEmitter> app(VpnService& s) { return s.app_.get(); }
    static std::shared_ptr<KnownHostsService> known_hosts(VpnService& s) { return s.known_hosts_; }
    static std::shared_ptr<TunManager> tun(VpnService& s) { return s.tun_; }
};

namespace {
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "orvantix_terminal::services::vpn_service";

template <typename... Args>
void vpn_log(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    log::at(level, kTarget, f, std::forward<Args>(args)...);
}

// Gives an absent text a value of its own, so to_json lists the same keys in every state.
json::Ordered optional_text(const std::optional<std::string>& s) { return s ? json::Ordered(*s) : json::Ordered(); }

std::string_view state_name(VpnState s) {
    switch (s) {
        case VpnState::Running:
            return "running";
        case VpnState::Error:
            return "error";
        case VpnState::Stopped:
            break;
    }
    return "stopped";
}

// Does nothing while no emitter is attached. It must be called with the session lock released, as
// its callers do by awaiting current_status first.
void emit_status(VpnService& svc, const VpnStatus& status) {
    if (auto app = VpnAccess::app(svc)) app->emit("vpn:status", status.to_json());
}

// The checks of the mode and of what this build can run, before anything is counted.
Status check_mode(const ProxyConfig& config, const std::string& mode) {
    // A null pointer means the direct exit, which both proxy modes accept. An SSH exit without
    // parameters passes here and is refused later by start_exit.
    const auto* ssh = std::get_if<SshEgressConfig>(&config.egress);
    if (mode == "tun") {
        if (ssh == nullptr) return fail("TUN mode needs an SSH exit (Direct would loop the tunnel through itself)");
        if (ssh->params && ssh->params->socks5_proxy)
            return fail("TUN mode with a Orvantix Mesh exit is not supported yet (experimental)");
        if (config.listen_host != "127.0.0.1") return fail("TUN mode must listen on 127.0.0.1");
        return {};
    }
    if (mode != "proxyOnly" && mode != "systemProxy")
        return fail(fmt::format("VPN mode '{}' is not implemented yet", mode));
    return {};
}

Result<tcp::acceptor> bind_listener(const asio::any_io_executor& ex, const std::string& host, std::uint16_t port) {
    auto failed = [&](const boost::system::error_code& ec) {
        return fail(fmt::format("bind {}:{} failed: {}", host, port, io_error_text(ec)));
    };
    boost::system::error_code ec;
    // Accepts numeric addresses only; a host name is reported as a bind failure and is not
    // resolved.
    auto addr = asio::ip::make_address(host, ec);
    if (ec) return failed(ec);
    tcp::endpoint ep(addr, port);
    tcp::acceptor acceptor(ex);
    if (acceptor.open(ep.protocol(), ec); ec) return failed(ec);
    // Lets a restart bind the same port while connections of the previous listener still linger in
    // TIME_WAIT.
    if (acceptor.set_option(tcp::acceptor::reuse_address(true), ec); ec) return failed(ec);
    if (acceptor.bind(ep, ec); ec) return failed(ec);
    if (acceptor.listen(asio::socket_base::max_listen_connections, ec); ec) return failed(ec);
    return acceptor;
}

rt::Task<void> serve_and_mark(tcp::acceptor listener, ProxyShared shared, rt::CancelToken token,
                              std::shared_ptr<rt::Watch<bool>> closed) {
    co_await proxy_server::serve(std::move(listener), std::move(shared), std::move(token));
    // Set only once serve has returned. teardown_running and end_unstarted wait for this flag,
    // with a time limit, before they treat the port as free.
    closed->set(true);
}

// Has the session in the slot the system-proxy flag? Read under the session lock alone.
rt::Task<bool> running_with_system_proxy(VpnService& svc) {
    auto guard = co_await VpnAccess::session_lock(svc).lock();
    auto& s = VpnAccess::session(svc);
    co_return s && s->system_proxy_applied && !s->cancel.is_cancelled();
}

// The status every tick, and the check that the system-proxy takeover still holds every `drift_every` ticks.
rt::Task<void> proxy_drift_watch(std::filesystem::path data_dir, rt::CancelToken token, std::shared_ptr<VpnService> svc,
                                 std::uint16_t port, bool system_proxy_flag) {
    std::uint64_t tick = 0;
    const auto timings = svc->timings();
    for (;;) {
        auto which = co_await rt::on_strand(token.cancelled() || rt::sleep(timings.status_tick));
        // The sleep can win the race just as the token is cancelled, so the token is asked again
        // before a status goes out.
        if (which.index() == 0 || token.is_cancelled()) co_return;
        emit_status(*svc, co_await vpn_service::current_status(svc));
        ++tick;
        // The tick is counted before this test, so with drift_every at 3 the setting is checked on
        // ticks 3, 6 and 9. The value is a divisor here and must not be zero.
        if (!system_proxy_flag || tick % timings.drift_every != 0) continue;
        auto holds = [&] { return system_proxy::is_applied(data_dir, port); };
        if (co_await rt::spawn_blocking(holds)) continue;
        auto guard = co_await VpnAccess::start_stop(*svc).lock();
        // is_applied ran without the lock, so a stop may have given the setting back meanwhile.
        // The slot is read again under the start/stop lock, which stays held through the takeover
        // so that a teardown's restore cannot run in the middle of it.
        if (!guard || !co_await running_with_system_proxy(*svc)) continue;
        vpn_log(log::Level::Info, "[VPN] system proxy drifted — re-applying");
        auto reapply = [&] { return system_proxy::take_over(data_dir, port); };
        (void)co_await rt::spawn_blocking(reapply);
    }
}

// What a "tun" start hands the tunnel helper besides the proxy's port.
struct TunOptions {
    TunDnsSettings dns;
    std::uint32_t max_sessions = 0;
};

// The exit host's addresses, each once, in the resolver's order (an address literal is itself).
std::vector<asio::ip::address> exit_addresses(const std::string& host, std::uint16_t port) {
    // A literal skips the resolver, IPv6 literals included. Otherwise getaddrinfo blocks, so this
    // function has to run through spawn_blocking. A failed lookup gives an empty list; its reason
    // goes to the log only.
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) return {literal};
    addrinfo hints{};
    // Without a socket type, getaddrinfo returns each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    const auto service = std::to_string(port);
    if (int rc = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found); rc != 0) {
        vpn_log(log::Level::Warn, "[VPN] TUN exit DNS resolve of {} failed: {}", host, ::gai_strerror(rc));
        return {};
    }
    std::vector<asio::ip::address> out;
    for (auto* ai = found; ai != nullptr; ai = ai->ai_next) {
        asio::ip::tcp::endpoint ep;
        // Entries larger than the endpoint's storage are passed over, which keeps the copy below
        // inside its buffer.
        if (ai->ai_addrlen > ep.capacity()) continue;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        if (std::find(out.begin(), out.end(), ep.address()) == out.end()) out.push_back(ep.address());
    }
    ::freeaddrinfo(found);
    return out;
}

// Pins the exit to one IPv4 address, so that the dial reaches exactly the address whose route the helper
// leaves on the physical gateway; the helper's bypass list, each address as "/32".
rt::Task<Result<std::vector<std::string>>> pin_exit_host(SshConnectParams& params) {
    // Copies for the lookup that runs on another thread; params.host itself is overwritten further
    // down.
    const auto host = params.host;
    const auto port = params.port;
    auto resolve = [&] { return exit_addresses(host, port); };
    auto addresses = co_await rt::spawn_blocking(resolve);
    if (addresses.empty())
        co_return fail(fmt::format("TUN: could not resolve the exit host {} for the bypass/pin", host));
    // For resolver results of one IPv6 address A and then the IPv4 addresses B and C, the list
    // becomes B/32 and C/32, and the exit is pinned to B. An exit with IPv6 addresses only fails.
    std::vector<std::string> bypass;
    for (const auto& a : addresses) {
        if (a.is_v4()) bypass.push_back(a.to_string() + "/32");
    }
    if (bypass.empty()) co_return fail(std::string("Full VPN needs an IPv4 address for the SSH exit"));
    // Cuts the three characters of "/32" off again: an eleven-character address was stored as
    // fourteen and comes back as eleven.
    params.host = bypass.front().substr(0, bypass.front().size() - 3);
    co_return bypass;
}

// Watches the tunnel helper's process every `every`; a helper missing at two checks in a row is reported once
// with the error status, and the session's token is cancelled.
rt::Task<void> helper_watcher(rt::CancelToken token, std::shared_ptr<std::atomic<bool>> died,
                              std::shared_ptr<VpnService> svc, std::uint32_t pid, std::chrono::milliseconds every) {
    int failed = 0;
    for (;;) {
        auto which = co_await rt::on_strand(token.cancelled() || rt::sleep(every));
        if (which.index() == 0 || token.is_cancelled()) co_return;
        if (tun_manager::process_alive(pid)) {
            // One live check clears the count, so missing, alive, missing reports nothing. A
            // helper that dies is therefore noticed between one and two intervals later.
            failed = 0;
            continue;
        }
        if (++failed < 2) continue;
        vpn_log(log::Level::Warn, "[VPN] TUN helper pid:{} died unexpectedly", pid);
        // The flag goes up before the status is built, because build_status reads it to answer
        // with the error state. The cancelled session stays in the slot, so later queries still
        // show the error until a teardown.
        died->exchange(true);
        token.cancel();
        emit_status(*svc, co_await vpn_service::current_status(svc));
        co_return;
    }
}

// What a start builds under the start/stop lock, from the listener on.
// Dials the exit (raced against the session's cancellation) and starts its supervisor, uplink probe and
// resume worker.
rt::Task<Result<EgressHandle>> start_exit(VpnService& svc, const SshEgressConfig& ssh, const rt::CancelToken& session,
                                          UplinkHolderPtr uplink) {
    auto known_hosts = VpnAccess::known_hosts(svc);
    if (!known_hosts) co_return fail(std::string("Known-hosts service unavailable"));
    if (!ssh.params) co_return fail(std::string("VPN egress: no connection parameters"));
    // The exit gets a child of the session's token, which both the dial below and the SshEgress
    // are tied to.
    auto child = session.child();
    const auto& timings = svc.egress_timings();
    // The dial takes a copy of the uplink holder, since the same holder is moved into the
    // SshEgress afterwards.
    auto dialled = co_await rt::on_strand(
        child.cancelled() || proxy_egress::connect_with_timeout(*ssh.params, known_hosts, timings, uplink));
    if (dialled.index() == 0) co_return fail(std::string("superseded by a newer VPN start/stop request"));
    auto link = std::move(std::get<1>(dialled));
    if (!link) co_return fail(link.error());
    auto egress =
        std::make_shared<SshEgress>(*ssh.params, known_hosts, std::move(*link), child, timings, std::move(uplink));
    auto ex = co_await asio::this_coro::executor;
    // The three tasks start only after a successful dial, and each shares ownership of the egress,
    // so it outlives the caller's handle for as long as one of them runs.
    rt::spawn(proxy_egress::egress_supervisor(egress), ex);
    rt::spawn(proxy_egress::uplink_probe(egress), ex);
    rt::spawn(resume_worker::worker(egress), ex);
    co_return egress;
}

// Sends a status for every state the exit passes through, in order, until the session ends: a "failed" with
// its text reaches the window even when the next "reconnecting" followed it at once.
rt::Task<void> forward_egress_state(std::shared_ptr<SshEgress> egress, std::shared_ptr<VpnService> svc,
                                    rt::CancelToken token) {
    auto& watch = egress->state();
    // The version is read before the cursor. A state published between the two reads causes one
    // wake with nothing to send; in the opposite order it would sit unsent until the next change.
    auto seen = watch.version();
    auto cursor = egress->published_end();
    for (;;) {
        auto which = co_await rt::on_strand(token.cancelled() || watch.changed(seen));
        if (which.index() == 0 || token.is_cancelled()) co_return;
        if (!std::get<1>(which)) co_return;
        // Noted before the list is read, so a state published while the statuses below are being
        // sent wakes the loop again.
        seen = watch.version();
        for (auto& state : egress->published_since(cursor)) {
            if (token.is_cancelled()) co_return;
            emit_status(*svc, co_await vpn_service::current_status(svc, std::move(state)));
        }
    }
}

// Launches the helper for a session whose proxy already serves; false (with the error) when it did not start.
rt::Task<Status> launch_helper(std::shared_ptr<VpnService> svc, VpnSession& session, std::vector<std::string> bypass,
                               const TunOptions& opts) {
    // Uses the port actually bound, not the requested one, which may be 0.
    tun_manager::TunLaunch launch{fmt::format("127.0.0.1:{}", session.port), std::move(bypass), opts.dns.mode,
                                  opts.dns.address, opts.max_sessions};
    auto started =
        co_await tun_manager::start_helper(std::move(launch), VpnAccess::tun(*svc), svc->timings().tun_launch);
    if (!started) co_return fail(fmt::format("TUN helper launch failed: {}", started.error()));
    session.tun_helper_running = true;
    // The helper can start without its process id being known. The session then still counts as
    // having a helper, but no watcher runs, and release_helper_for_update falls back to a fixed
    // pause.
    if (*started) {
        rt::spawn(helper_watcher(session.cancel, session.helper_died, svc, **started, svc->timings().helper_check),
                  co_await asio::this_coro::executor);
    }
    co_return Status{};
}

// A session whose start failed after its proxy began to serve: its tasks end, and its port is free again
// before the start answers.
rt::Task<void> end_unstarted(VpnService& svc, VpnSession& session) {
    // Waiting for the port matters to restore_after_failed_tun, which may need to bind the very
    // same port right after this failed start.
    session.cancel.cancel();
    (void)co_await rt::with_timeout(svc.timings().listener_close_limit, session.listener_closed->changed(0));
}

// Needs the start/stop lock held and the slot already emptied by teardown_running. config and mode
// are references used across suspensions, so the awaiting caller has to keep them alive until the
// result arrives.
rt::Task<Result<VpnStatus>> start_locked(std::shared_ptr<VpnService> svc, const ProxyConfig& config,
                                         const std::string& mode, std::shared_ptr<RulesContext> rules,
                                         std::optional<TunOptions> tun) {
    auto ex = co_await asio::this_coro::executor;
    if (auto idle = co_await tun_manager::wait_previous_stopped(VpnAccess::tun(*svc)); !idle)
        co_return fail(idle.error());
    UplinkHolderPtr uplink;
    if (tun) {
        const auto& t = svc->uplink_timings();
        // Captured before the helper is launched, so while there is no tunnel yet. The same holder
        // then serves the exit's dial and, when there is a ruleset, its direct path.
        auto found = co_await vpn_direct::capture_default_network(t.capture_attempts, t.capture_pause);
        if (!found) co_return fail("Full VPN needs a physical IPv4 network interface: " + found.error());
        uplink = std::make_shared<UplinkHolder>(std::move(*found));
        if (rules) rules->direct = std::make_shared<DirectPathContext>(uplink, svc->uplink_timings().direct);
    }
    // Bound before the exit is dialled, so an occupied port fails the start without any SSH
    // connection. Until serve_and_mark takes the listener over, an early return closes it as a
    // local.
    auto listener = bind_listener(ex, config.listen_host, config.port);
    if (!listener) co_return fail(listener.error());
    boost::system::error_code ec;
    // With a requested port of 0 the system picks one, say 49321. Only this endpoint knows it, so
    // the session's port and address are taken from here and not from the config.
    auto local = listener->local_endpoint(ec);
    if (ec) co_return fail(fmt::format("local_addr failed: {}", io_error_text(ec)));
    auto session = std::make_shared<VpnSession>();
    session->config = config;
    session->rules = rules;
    session->mode = mode;
    session->port = local.port();
    session->listen_addr = fmt::format("{}:{}", local.address().to_string(), local.port());
    session->egress_type = vpn_service::egress_label(config);
    session->counters = std::make_shared<ProxyCounters>();
    session->listener_closed = std::make_shared<rt::Watch<bool>>(false);
    std::vector<std::string> bypass;
    if (const auto* given = std::get_if<SshEgressConfig>(&config.egress)) {
        auto exit = *given;
        session->egress_host_id = exit.host_id;
        session->egress_label = exit.host_label;
        if (tun && exit.params) {
            // The pin rewrites the host of this start's own copy, never the caller's.
            exit.params = std::make_shared<SshConnectParams>(*exit.params);
            auto pinned = co_await pin_exit_host(*exit.params);
            if (!pinned) co_return fail(pinned.error());
            bypass = std::move(*pinned);
        }
        // The dial finishes before the proxy begins to serve, so no client is accepted for an exit
        // that could not be reached.
        auto egress = co_await start_exit(*svc, exit, session->cancel, uplink);
        if (!egress) co_return fail(egress.error());
        session->egress = std::move(*egress);
    }
    ProxyShared shared;
    shared.counters = session->counters;
    shared.relay.egress = session->egress;
    shared.relay.rules = rules;
    shared.relay_limits = proxy_server::relay_limits_from_env();
    // A TUN start runs without proxy credentials even if the config has some: the launch data
    // given to the helper has no field for them. auth_enabled below reports what is in force, not
    // what was asked for.
    if (config.auth && !tun) shared.auth = std::make_shared<const ProxyAuthConfig>(*config.auth);
    session->auth_enabled = shared.auth != nullptr;
    if (config.listen_host == "0.0.0.0" && !shared.auth)
        vpn_log(log::Level::Warn,
                "[VPN] proxy listening on 0.0.0.0 WITHOUT auth — any host on the LAN can use this exit");
    // From here on the listener belongs to a detached task, so a failing start has to go through
    // end_unstarted instead of simply returning.
    rt::spawn(serve_and_mark(std::move(*listener), shared, session->cancel, session->listener_closed), ex);
    const auto data_dir = svc->data_dir();
    if (mode == "systemProxy") {
        auto port = session->port;
        auto take = [&] { return system_proxy::take_over(data_dir, port); };
        auto taken = co_await rt::spawn_blocking(take);
        if (!taken) {
            co_await end_unstarted(*svc, *session);
            // A takeover that reports failure may have changed part of the settings, so the
            // restore runs even though system_proxy_applied was never set.
            auto undo = [&] { return system_proxy::restore(data_dir); };
            (void)co_await rt::spawn_blocking(undo);
            co_return fail(fmt::format("system proxy takeover failed: {}", taken.error()));
        }
        session->system_proxy_applied = true;
    }
    if (tun) {
        // The helper comes after the proxy, because the tunnel's traffic is handed to that
        // listener.
        if (auto launched = co_await launch_helper(svc, *session, std::move(bypass), *tun); !launched) {
            co_await end_unstarted(*svc, *session);
            co_return fail(launched.error());
        }
    }
    rt::spawn(proxy_drift_watch(data_dir, session->cancel, svc, session->port, session->system_proxy_applied), ex);
    if (session->egress) rt::spawn(forward_egress_state(session->egress, svc, session->cancel), ex);
    vpn_log(log::Level::Info, "[VPN] started listen:{} egress:{} auth:{} system_proxy:{} tun:{}", session->listen_addr,
            session->egress_type, session->auth_enabled, session->system_proxy_applied, session->tun_helper_running);
    auto status = vpn_service::build_status(session.get());
    {
        auto guard = co_await VpnAccess::session_lock(*svc).lock();
        // Published last: the start fills the session's fields without the session lock, and
        // readers rely on that lock alone, so the fields must be complete by now.
        VpnAccess::session(*svc) = session;
    }
    emit_status(*svc, status);
    co_return status;
}

// The running session as a switch into the full VPN may have to give it back: its request on the port it
// is bound to, its mode and its ruleset; none without a session, or for one that runs the full VPN itself.
rt::Task<std::optional<VpnSession>> restorable_session(VpnService& svc) {
    auto guard = co_await VpnAccess::session_lock(svc).lock();
    const auto& s = VpnAccess::session(svc);
    // A session whose token is cancelled no longer serves, so there is nothing to give back.
    if (!s || s->mode == "tun" || s->cancel.is_cancelled()) co_return std::nullopt;
    // Only a carrier for the config, mode and ruleset. It has its own token and counters, so
    // tearing the running session down does not cancel it.
    VpnSession previous;
    previous.config = s->config;
    // A config that asked for port 0 and was given 49321 is restored on 49321, so programs already
    // pointed at the proxy keep working.
    previous.config.port = s->port;
    previous.mode = s->mode;
    previous.rules = s->rules;
    co_return previous;
}

// A switch into the full VPN that failed (the tunnel helper could not get administrator rights, is not
// installed or did not start) gives back the proxy that ran before it: the same mode, port, exit and
// credentials. The switch's own error stays the answer; a newer start or stop meanwhile decides instead.
rt::Task<Result<VpnStatus>> restore_after_failed_tun(std::shared_ptr<VpnService> svc, VpnSession previous,
                                                     std::uint64_t mine, std::string error) {
    // The start/stop lock is still held, but the counter moves without it: a stop requested during
    // the failed switch is waiting for the lock, and reviving the old proxy would only delay it.
    if (VpnAccess::generation(*svc).load() != mine) co_return fail(std::move(error));
    vpn_log(log::Level::Warn, "[VPN] tun start failed — restoring the previous session mode:{} listen:{}:{}",
            previous.mode, previous.config.listen_host, previous.config.port);
    // The ruleset is reused as parsed, with no new download. The tunnel options are empty because
    // restorable_session never returns a TUN session.
    auto back = co_await start_locked(svc, previous.config, previous.mode, previous.rules, std::nullopt);
    if (!back) vpn_log(log::Level::Warn, "[VPN] previous session restore failed error:{}", back.error());
    co_return fail(std::move(error));
}

}  // namespace

VpnTimings vpn_timings_from_env() {
    VpnTimings t;
    // An unset variable leaves the default in place.
    if (auto ms = positive_from_env("ORVTERMINAL_TEST_VPN_TICK_MS")) t.status_tick = std::chrono::milliseconds(*ms);
    if (auto n = positive_from_env("ORVTERMINAL_TEST_VPN_DRIFT_TICKS")) t.drift_every = *n;
    return t;
}

json::Value VpnStatus::to_json() const {
    return json::in_order(json::Ordered{{"state", state_name(state)},
                                        {"mode", mode},
                                        {"listenAddr", optional_text(listen_addr)},
                                        {"egressType", egress_type},
                                        {"egressHostId", optional_text(egress_host_id)},
                                        {"egressLabel", optional_text(egress_label)},
                                        {"egressState", egress_state},
                                        {"activeConnections", active_connections},
                                        {"bytesUp", bytes_up},
                                        {"bytesDown", bytes_down},
                                        {"authEnabled", auth_enabled},
                                        {"systemProxyApplied", system_proxy_applied},
                                        {"lastError", optional_text(last_error)}});
}

VpnService::VpnService(std::filesystem::path data_dir, std::shared_ptr<TunManager> tun,
                       std::shared_ptr<KnownHostsService> kh, VpnTimings timings, EgressTimings egress_timings,
                       RulesetFetch ruleset_fetch)
    : data_dir_(std::move(data_dir)),
      tun_(std::move(tun)),
      known_hosts_(std::move(kh)),
      timings_(timings),
      egress_timings_(std::move(egress_timings)),
      ruleset_fetch_(std::move(ruleset_fetch)) {}

void VpnService::attach_app_handle(std::shared_ptr<EventEmitter> events) { app_.set(std::move(events)); }

rt::Task<void> VpnService::tun_helper_stop() {
    auto self = shared_from_this();
    // Raised before waiting for the lock, so a start that is downloading or queued gives up. A
    // start already past its own check keeps the lock, finishes, and is then torn down here,
    // whatever its mode.
    generation_ += 1;
    auto guard = co_await start_stop_lock_.lock();
    co_await vpn_service::teardown_running(self);
}

rt::Task<bool> VpnService::release_helper_for_update(std::chrono::milliseconds wait) {
    auto self = shared_from_this();
    generation_ += 1;
    auto guard = co_await start_stop_lock_.lock();
    bool had_tun = false;
    {
        auto slot = co_await session_lock_.lock();
        // Has to be read before teardown_running empties the slot; afterwards a missing process id
        // could mean either no helper or one whose id is unknown.
        had_tun = session_ && session_->tun_helper_running;
    }
    auto pid = co_await vpn_service::teardown_running(self);
    if (!pid) {
        // A helper whose process id was never learnt gets a moment to see its stop file go.
        if (had_tun) co_await rt::sleep(std::chrono::seconds(3));
        co_return true;
    }
    // The wait begins after the teardown, so the whole call can take longer than wait.
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        // Liveness is tested before the deadline, so even a wait of 0 gets one test. With 500 ms
        // the tests fall at about 0, 200, 400 and 600 ms, and the last one gives up.
        if (!tun_manager::process_alive(*pid)) {
            vpn_log(log::Level::Info, "[VPN] TUN helper exited before update install pid:{}", *pid);
            co_return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            vpn_log(log::Level::Error,
                    "[VPN] TUN helper still alive at update install pid:{} waited_ms:{} — the installer may fail to "
                    "overwrite ot-tun-helper",
                    *pid, wait.count());
            co_return false;
        }
        co_await rt::sleep(std::chrono::milliseconds(200));
    }
}

namespace vpn_service {

std::string egress_label(const ProxyConfig& config) {
    const auto* ssh = std::get_if<SshEgressConfig>(&config.egress);
    if (ssh == nullptr) return "direct";
    return ssh->params && ssh->params->socks5_proxy ? "mesh" : "ssh";
}

// as_of replaces only the exit's state, so forward_egress_state can report a state already passed;
// the counters are still the current ones. Without a session the answer is the stopped status.
VpnStatus build_status(const VpnSession* s, const EgressState* as_of) {
    if (s == nullptr) return VpnStatus::stopped();
    VpnStatus st;
    auto egress = !s->egress ? EgressState{EgressState::Kind::Direct}
                  : as_of    ? *as_of
                             : proxy_egress::current_egress_state(*s->egress);
    st.egress_state = egress.to_ordered();
    st.state = VpnState::Running;
    // A dead helper outranks whatever the exit reports. Exit states other than Failed and
    // HostKeyChanged leave the session running, and HostKeyChanged sets no last_error, its detail
    // being in egress_state.
    if (s->helper_died->load()) {
        st.state = VpnState::Error;
        st.last_error = "TUN helper exited unexpectedly — traffic is NOT tunneled";
    } else if (egress.kind == EgressState::Kind::Failed) {
        st.state = VpnState::Error;
        st.last_error = egress.error;
    } else if (egress.kind == EgressState::Kind::HostKeyChanged) {
        st.state = VpnState::Error;
    }
    st.mode = s->mode;
    st.listen_addr = s->listen_addr;
    st.egress_type = s->egress_type;
    st.egress_host_id = s->egress_host_id;
    st.egress_label = s->egress_label;
    st.active_connections = s->counters->active_connections.load();
    st.bytes_up = s->counters->bytes_up.load();
    st.bytes_down = s->counters->bytes_down.load();
    st.auth_enabled = s->auth_enabled;
    st.system_proxy_applied = s->system_proxy_applied;
    return st;
}

rt::Task<VpnStatus> current_status(std::shared_ptr<VpnService> svc, std::optional<EgressState> as_of) {
    auto guard = co_await VpnAccess::session_lock(*svc).lock();
    // The pointer refers to this coroutine's own parameter, which lives until build_status has
    // returned.
    co_return build_status(VpnAccess::session(*svc).get(), as_of ? &*as_of : nullptr);
}

rt::Task<Result<VpnStatus>> start(std::shared_ptr<VpnService> svc, ProxyConfig config, std::string mode) {
    // Refused before the counter moves, so a request with an impossible mode does not outdate a
    // start in progress.
    if (auto ok = check_mode(config, mode); !ok) co_return fail(ok.error());
    const auto mine = ++VpnAccess::generation(*svc);
    std::shared_ptr<RulesContext> rules;
    if (config.rule_url) {
        // Runs without the lock: a slow download neither holds up a stop nor interrupts the
        // running session, and a failed one leaves that session serving.
        auto fetched = co_await vpn_rule_store::fetch_ruleset(*config.rule_url, svc->data_dir() / "vpn-rules",
                                                              svc->ruleset_fetch());
        if (!fetched) co_return fail("Couldn't load the ruleset: " + fetched.error());
        // A blank address yields no ruleset, and the start goes on without rules.
        if (*fetched) rules = std::make_shared<RulesContext>(RulesContext{std::move(**fetched), nullptr});
    }
    std::optional<TunOptions> tun;
    if (mode == "tun") {
        // A ruleset fixes the DNS settings; those in the config are then neither used nor
        // validated.
        auto dns = rules ? Result<TunDnsSettings>(TunDnsSettings{"virtual", "8.8.8.8"})
                         : tun_dns_settings(config.tun_dns_mode, config.tun_dns_server);
        if (!dns) co_return fail(dns.error());
        auto cap = tun_max_sessions(config.tun_max_sessions);
        if (!cap) co_return fail(cap.error());
        tun = TunOptions{*dns, *cap};
    }
    if (config.listen_host != "127.0.0.1" && config.listen_host != "0.0.0.0")
        co_return fail(fmt::format("listen host must be 127.0.0.1 or 0.0.0.0, got '{}'", config.listen_host));
    auto guard = co_await VpnAccess::start_stop(*svc).lock();
    // If this start drew 5 and a later request drew 6 during the download, 6 differs from 5 and
    // this one ends here, before it has touched the running session.
    if (VpnAccess::generation(*svc).load() != mine)
        co_return fail(std::string("superseded by a newer VPN start/stop request"));
    std::optional<VpnSession> previous;
    // Has to come before the teardown, which empties the slot. For the other modes nothing is
    // remembered, so their failed start leaves the service stopped.
    if (tun) previous = co_await restorable_session(*svc);
    co_await teardown_running(svc);
    auto started = co_await start_locked(svc, config, mode, std::move(rules), tun);
    if (started || !previous) co_return started;
    co_return co_await restore_after_failed_tun(svc, std::move(*previous), mine, std::move(started.error()));
}

// The caller must hold the start/stop lock; it is not taken here. The returned process id says
// which helper was told to stop, not that it has exited.
rt::Task<std::optional<std::uint32_t>> teardown_running(std::shared_ptr<VpnService> svc) {
    std::shared_ptr<VpnSession> session;
    {
        auto guard = co_await VpnAccess::session_lock(*svc).lock();
        // Emptying the slot first makes status queries answer stopped from here on. A second call
        // finds nothing and returns without sending another event.
        session = std::exchange(VpnAccess::session(*svc), nullptr);
    }
    if (!session) co_return std::nullopt;
    session->cancel.cancel();
    // The listener's port is free again before the stop is reported.
    (void)co_await rt::with_timeout(svc->timings().listener_close_limit, session->listener_closed->changed(0));
    if (session->system_proxy_applied) {
        auto dir = svc->data_dir();
        auto give_back = [&] { return system_proxy::restore(dir); };
        auto restored = co_await rt::spawn_blocking(give_back);
        // A failed restore is only logged, so the helper is still stopped and the stopped status
        // still goes out.
        if (!restored) vpn_log(log::Level::Error, "[VPN] system proxy restore failed error:{}", restored.error());
    }
    std::optional<std::uint32_t> helper_pid;
    if (session->tun_helper_running) helper_pid = tun_manager::stop_helper(*VpnAccess::tun(*svc));
    vpn_log(log::Level::Info, "[VPN] stopped");
    emit_status(*svc, VpnStatus::stopped());
    co_return helper_pid;
}

rt::Task<void> shutdown(std::shared_ptr<VpnService> svc) {
    if (!svc) co_return;
    // As in tun_helper_stop, the counter moves before the lock is awaited, so queued starts do not
    // bring up a session after the shutdown.
    VpnAccess::generation(*svc) += 1;
    auto guard = co_await VpnAccess::start_stop(*svc).lock();
    co_await teardown_running(svc);
}

}  // namespace vpn_service

}  // namespace orv
