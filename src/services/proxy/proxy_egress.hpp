// The SSH exit of a VPN session: one authenticated SSH connection to the exit host that carries every proxied
// connection as a direct-tcpip channel, its published state, and the tasks that keep it alive across drops,
// network changes and sleep (a supervisor that rebuilds it with back-off, a 2-second probe that notices a
// dead transport or a wall-clock gap, and the resume worker of resume_worker.hpp).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "services/known_hosts/known_hosts.hpp"
#include "services/proxy/physical_uplink.hpp"
#include "services/ssh/key_unlock.hpp"
#include "services/ssh/ssh_connection.hpp"
#include "services/ssh/ssh_keys.hpp"
#include "services/ssh/ssh_service.hpp"

namespace orv {

// The mesh daemon's own SOCKS5 endpoint of the default data directory: only a dial through it, or through the
// endpoint of this device's daemon that the VPN start resolved (`via_mesh_daemon`), skips the sign-in and the
// host-key check (the mesh authenticates its peers itself). Any other SOCKS5 proxy keeps both.
inline constexpr std::string_view kMeshSocksEndpoint = "127.0.0.1:41055";

// An owned close-on-exec duplicate of the exit's TCP socket. Shutting it down ends the connection at once,
// whoever holds the SSH session; dropping it shuts down and closes the duplicate.
class EgressSocketControl {
public:
    // Duplicates `fd`; the system's text when that fails.
    static Result<std::unique_ptr<EgressSocketControl>> duplicate(int fd);
    ~EgressSocketControl();
    EgressSocketControl(const EgressSocketControl&) = delete;
    EgressSocketControl& operator=(const EgressSocketControl&) = delete;
    void shutdown() const;

private:
    explicit EgressSocketControl(int fd) : fd_(fd) {}
    int fd_;
};

// An authenticated exit connection and the control of its socket.
struct EgressLink {
    std::shared_ptr<SshConnection> client;
    std::unique_ptr<EgressSocketControl> control;
    // The private key that opened it, if any: the exit's next dial uses it again instead of deriving it anew.
    SharedSshKey key;
};
using EgressLinkPtr = std::shared_ptr<EgressLink>;

// Intervals of the exit; the defaults are the product's, tests shorten them.
struct EgressTimings {
    std::chrono::milliseconds dial_limit{30'000};
    // The back-off before a rebuild dial is base * 2^attempt, capped.
    std::chrono::milliseconds backoff_base{1'000};
    std::chrono::milliseconds backoff_cap{30'000};
    std::chrono::milliseconds probe_tick{2'000};
    // A wall-clock gap longer than this between two probe ticks counts as a resume from sleep.
    std::chrono::milliseconds resume_gap{20'000};
    std::chrono::milliseconds resume_debounce{5'000};
    // Keep-alive requests after this much silence from the server; more than `keepalive_max` unanswered
    // ones in a row end the connection.
    std::chrono::milliseconds keepalive_period{15'000};
    std::uint32_t keepalive_max = 3;
    // Limit of opening one direct-tcpip channel.
    std::chrono::milliseconds channel_open_limit{20'000};
    // D-Bus address of the bus that carries logind's sleep signal; empty: the system bus.
    std::string resume_bus_address;
};

// The product's intervals, or shorter ones a test sets in ORVTERMINAL_TEST_EGRESS_BACKOFF_MS,
// ORVTERMINAL_TEST_EGRESS_PROBE_MS, ORVTERMINAL_TEST_EGRESS_KEEPALIVE_MS and ORVTERMINAL_TEST_EGRESS_DEBOUNCE_MS;
// the resume bus from ORVTERMINAL_TEST_RESUME_BUS.
EgressTimings egress_timings_from_env();

// The published state of an exit.
struct EgressState {
    enum class Kind { Direct, Connected, Reconnecting, Failed, HostKeyChanged };
    Kind kind = Kind::Connected;
    std::uint32_t attempt = 0;
    std::string error;
    json::Value change;  // the HostKeyChange JSON

    static EgressState connected() { return {}; }
    static EgressState reconnecting(std::uint32_t attempt) { return {Kind::Reconnecting, attempt, {}, {}}; }
    static EgressState failed(std::string error) { return {Kind::Failed, 0, std::move(error), {}}; }
    static EgressState host_key_changed(json::Value change) { return {Kind::HostKeyChanged, 0, {}, std::move(change)}; }
    // "kind" first, then what that kind carries.
    json::Ordered to_ordered() const;
    bool operator==(const EgressState&) const = default;
};

// The exit of one session, shared by the session, the relay and the exit's tasks.
class SshEgress {
public:
    // `uplink` only in tun mode: every dial is then bound to the physical interface, and the probe watches it.
    SshEgress(SshConnectParams params, std::shared_ptr<KnownHostsService> known_hosts, EgressLinkPtr first,
              rt::CancelToken cancel, EgressTimings timings = {}, UplinkHolderPtr uplink = nullptr);
    ~SshEgress();

    const SshConnectParams& params() const { return params_; }
    const std::shared_ptr<KnownHostsService>& known_hosts() const { return known_hosts_; }
    const EgressTimings& timings() const { return timings_; }
    const UplinkHolderPtr& uplink() const { return uplink_; }
    const rt::CancelToken& cancel() const { return cancel_; }
    rt::Watch<EgressState>& state() { return state_; }
    // Makes `s` the current state and keeps it, in the order of publishing, for `published_since`: a reader
    // of `state` alone sees only the newest value and may miss a short-lived one (a "failed" that the next
    // "reconnecting" follows at once). A state equal to the current one is no change and is dropped: the
    // supervisor's "reconnecting" after a recovery request's, or a second request during the same attempt,
    // would otherwise reach the window as the same event again.
    void publish(EgressState s);
    // The states published since `cursor` in order, moving `cursor` past them (at most the newest
    // `kKeptStates`); `published_end` is the cursor of a reader that starts now.
    std::vector<EgressState> published_since(std::uint64_t& cursor);
    std::uint64_t published_end();
    static constexpr std::size_t kKeptStates = 64;
    rt::Watch<std::uint64_t>& recovery_notify() { return recovery_notify_; }
    rt::AsyncMutex& link_lock() { return link_lock_; }
    // Only under `link_lock`.
    EgressLinkPtr& link() { return link_; }
    // The private key of the last link made (none before one had a key); for the supervisor's dials.
    const SharedSshKey& dial_key() const { return dial_key_; }
    void remember_key(SharedSshKey key) {
        if (key) dial_key_ = std::move(key);
    }
    std::atomic<std::uint64_t>& generation() { return generation_; }
    rt::AsyncMutex& resume_lock() { return resume_lock_; }
    // Only under `resume_lock`.
    std::optional<std::chrono::system_clock::time_point>& last_resume_recovery() { return last_resume_; }

private:
    SshConnectParams params_;
    std::shared_ptr<KnownHostsService> known_hosts_;
    EgressTimings timings_;
    UplinkHolderPtr uplink_;
    rt::CancelToken cancel_;
    rt::Watch<EgressState> state_{EgressState::connected()};
    std::mutex published_m_;
    std::deque<EgressState> published_;
    std::uint64_t published_end_ = 0;  // the number of states ever published
    rt::Watch<std::uint64_t> recovery_notify_{0};
    rt::AsyncMutex link_lock_;
    EgressLinkPtr link_;
    SharedSshKey dial_key_;
    std::atomic<std::uint64_t> generation_{0};
    rt::AsyncMutex resume_lock_;
    std::optional<std::chrono::system_clock::time_point> last_resume_;
};

namespace proxy_egress {

// One dial of the exit: TCP (through `socks5Proxy` when given, else bound to the physical uplink when one is
// given, else direct), the socket control, the connect preconditions, the handshake with the host-key check
// and exactly one authentication method. The bound dial takes only an IPv4 address as the host.
// A private key is `key`, decoded by the caller (`connect_with_timeout`, outside the dial's limit).
rt::Task<Result<EgressLinkPtr>> dial_egress_ssh(SshConnectParams params, std::shared_ptr<KnownHostsService> known_hosts,
                                                EgressTimings timings, UplinkHolderPtr uplink = nullptr,
                                                SharedSshKey key = nullptr);
// The dial under the dial limit: "VPN egress connection to {}:{} timed out after {}s". The private key is `key`
// when given, else decoded before, on the blocking pool and outside the limit; a cancel of the caller ends that
// wait at once.
rt::Task<Result<EgressLinkPtr>> connect_with_timeout(SshConnectParams params,
                                                     std::shared_ptr<KnownHostsService> known_hosts,
                                                     EgressTimings timings, UplinkHolderPtr uplink = nullptr,
                                                     SharedSshKey key = nullptr);
// The key text of `privateKeyPem`: the value itself, or its file's content ("VPN egress failed to read key
// file ..."). Blocking.
Result<std::string> read_key_text(const std::string& private_key_pem);
// A key text decoded with the optional passphrase ("VPN egress failed to parse private key: ..."). Blocking.
Result<SshKeyPtr> decode_key_text(const std::string& text, const std::optional<std::string>& passphrase);
// Both of the above. Blocking.
Result<SshKeyPtr> read_key_file(const std::string& private_key_pem, const std::optional<std::string>& passphrase);

EgressState current_egress_state(SshEgress& egress);
// Asks the supervisor to rebuild the exit; with `expected`, only while that link is still the installed one.
rt::Task<void> request_recovery(std::shared_ptr<SshEgress> egress, std::string reason, EgressLinkPtr expected = {});
// The same behind the debounce of resume signals.
rt::Task<void> request_resume_recovery(std::shared_ptr<SshEgress> egress, std::string reason);
// The probe's health check: a wall-clock gap, a change of the physical network, or a dead transport.
rt::Task<void> recovery_reason(std::shared_ptr<SshEgress> egress, std::chrono::nanoseconds gap, bool physical_change);
// The wait before rebuild dial number `attempt`.
std::chrono::milliseconds backoff(const EgressTimings& t, std::uint32_t attempt);
// The HostKeyChange after the first "HOST_KEY_CHANGED:" of a dial error, when only white space follows it.
std::optional<json::Value> parse_host_key_change(const std::string& error);

rt::Task<void> egress_supervisor(std::shared_ptr<SshEgress> egress);
rt::Task<void> uplink_probe(std::shared_ptr<SshEgress> egress);

}  // namespace proxy_egress
}  // namespace orv
