// The VPN mode: one application-wide service that owns at most one running session (a local proxy with its
// egress, optionally with the desktop's system proxy pointed at it), its status and the "vpn:status"
// events, and the paths that stop it. In the mode "tun" the session also runs the elevated tunnel helper,
// which captures the machine's traffic and hands it to the proxy.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/events.hpp"
#include "core/json.hpp"
#include "core/once_cell.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "services/proxy/direct_dns.hpp"
#include "services/proxy/proxy_config.hpp"
#include "services/proxy/proxy_egress.hpp"
#include "services/proxy/proxy_server.hpp"
#include "services/vpn/tun_manager.hpp"
#include "services/vpn/vpn_rule_store.hpp"

namespace orv {

class KnownHostsService;

enum class VpnState { Stopped, Running, Error };

// One snapshot of the VPN mode, the answer of vpn_start and vpn_status and the "vpn:status" payload.
struct VpnStatus {
    VpnState state = VpnState::Stopped;
    std::string mode = "proxyOnly";
    std::optional<std::string> listen_addr;
    std::string egress_type = "direct";
    std::optional<std::string> egress_host_id;
    std::optional<std::string> egress_label;
    json::Ordered egress_state = json::Ordered{{"kind", "direct"}};
    std::uint64_t active_connections = 0;
    std::uint64_t bytes_up = 0;
    std::uint64_t bytes_down = 0;
    bool auth_enabled = false;
    bool system_proxy_applied = false;
    std::optional<std::string> last_error;

    static VpnStatus stopped() { return {}; }
    // The thirteen keys in this order, as the window reads them.
    json::Value to_json() const;
};

struct VpnSession {
    // The request it was started with and its ruleset, so that a failed switch into the full VPN can start it
    // again as it was.
    ProxyConfig config;
    std::shared_ptr<RulesContext> rules;
    std::string mode;
    std::string listen_addr;
    std::uint16_t port = 0;
    std::string egress_type;
    std::optional<std::string> egress_host_id;
    std::optional<std::string> egress_label;
    EgressHandle egress;
    std::shared_ptr<ProxyCounters> counters;
    rt::CancelToken cancel;
    // Set once the listener task has ended and its socket is closed.
    std::shared_ptr<rt::Watch<bool>> listener_closed;
    std::shared_ptr<std::atomic<bool>> helper_died = std::make_shared<std::atomic<bool>>(false);
    bool auth_enabled = false;
    bool system_proxy_applied = false;
    bool tun_helper_running = false;
};

// Intervals of the session's status task; the defaults are the product's.
struct VpnTimings {
    std::chrono::milliseconds status_tick{2000};
    // The system-proxy takeover is checked every this many ticks.
    std::uint64_t drift_every = 30;
    // How long a stop waits for the listener's socket to close.
    std::chrono::milliseconds listener_close_limit{2000};
    // How often the tunnel helper's process is checked.
    std::chrono::milliseconds helper_check{2000};
    TunLaunchTimings tun_launch{};
};

// The pauses of the physical-uplink discovery of a tun start and the limits of its DIRECT path.
struct UplinkTimings {
    int capture_attempts = 10;
    std::chrono::milliseconds capture_pause{500};
    DirectPathTimings direct{};
};

// The product's intervals, or shorter ones a test sets in ORVTERMINAL_TEST_VPN_TICK_MS and
// ORVTERMINAL_TEST_VPN_DRIFT_TICKS.
VpnTimings vpn_timings_from_env();

class VpnService : public std::enable_shared_from_this<VpnService> {
public:
    VpnService(std::filesystem::path data_dir, std::shared_ptr<TunManager> tun, std::shared_ptr<KnownHostsService> kh,
               VpnTimings timings = {}, EgressTimings egress_timings = {}, RulesetFetch ruleset_fetch = {});

    // The first handle stays; until one is attached no event is sent.
    void attach_app_handle(std::shared_ptr<EventEmitter> events);

    // Stops the VPN mode when it runs (vpn_stop and the logout clean-up).
    rt::Task<void> tun_helper_stop();
    // Stops the VPN mode before an update install and waits up to `wait` for the tunnel helper; true when no
    // helper is left.
    rt::Task<bool> release_helper_for_update(std::chrono::milliseconds wait);

    const std::filesystem::path& data_dir() const { return data_dir_; }
    const VpnTimings& timings() const { return timings_; }
    const EgressTimings& egress_timings() const { return egress_timings_; }
    const RulesetFetch& ruleset_fetch() const { return ruleset_fetch_; }
    const UplinkTimings& uplink_timings() const { return uplink_timings_; }
    void set_uplink_timings(UplinkTimings t) { uplink_timings_ = t; }

private:
    friend struct VpnAccess;
    std::filesystem::path data_dir_;
    std::shared_ptr<TunManager> tun_;
    std::shared_ptr<KnownHostsService> known_hosts_;
    VpnTimings timings_;
    EgressTimings egress_timings_;
    RulesetFetch ruleset_fetch_;
    UplinkTimings uplink_timings_;
    rt::AsyncMutex start_stop_lock_;
    rt::AsyncMutex session_lock_;
    std::shared_ptr<VpnSession> session_;
    std::atomic<std::uint64_t> generation_{0};
    OnceCell<EventEmitter> app_;
};

namespace vpn_service {
// Turns a request into a running session; its status, or the error text.
rt::Task<Result<VpnStatus>> start(std::shared_ptr<VpnService> svc, ProxyConfig config, std::string mode);
// With `as_of`, the exit's state is that one (a state the exit passed through) instead of its current one.
rt::Task<VpnStatus> current_status(std::shared_ptr<VpnService> svc, std::optional<EgressState> as_of = {});
VpnStatus build_status(const VpnSession* session, const EgressState* as_of = nullptr);
// Takes the session out and stops everything it started; the tunnel helper's process id when one was asked
// to stop.
rt::Task<std::optional<std::uint32_t>> teardown_running(std::shared_ptr<VpnService> svc);
// The exit paths' stop.
rt::Task<void> shutdown(std::shared_ptr<VpnService> svc);
// "direct", "ssh" or "mesh".
std::string egress_label(const ProxyConfig& config);
}  // namespace vpn_service

}  // namespace orv
