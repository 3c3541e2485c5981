// The local proxy of a VPN session: one listener that speaks SOCKS5 (RFC 1928 CONNECT with the RFC 1929
// username/password method) and an HTTP/1.x forward proxy (CONNECT and absolute http:// URLs with Basic
// proxy authentication) on the same port, and the byte counters the VPN status reports.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "core/sync.hpp"
#include "services/proxy/proxy_config.hpp"
#include "services/proxy/proxy_head.hpp"
#include "services/proxy/relay_gate.hpp"
#include "services/proxy/startup_gate.hpp"
#include "services/proxy/vpn_direct.hpp"

namespace orv {

struct ProxyCounters {
    std::atomic<std::uint64_t> active_connections{0};
    std::atomic<std::uint64_t> bytes_up{0};
    std::atomic<std::uint64_t> bytes_down{0};
};

// What every connection of one listener holds a reference to.
struct ProxyShared {
    RelayContext relay;
    std::shared_ptr<ProxyCounters> counters = std::make_shared<ProxyCounters>();
    std::shared_ptr<const ProxyAuthConfig> auth;  // null: no credentials asked
    // How long a client may take to name its target and how many may be doing so at once (tests shorten them).
    proxy_server::StartupLimits startup;
    // How many relays may be open at once; the gate that counts them (made by the listener; none: nothing
    // counted).
    proxy_server::RelayLimits relay_limits;
    std::shared_ptr<proxy_server::RelayGate> relays;
};

namespace proxy_server {

inline constexpr std::size_t kHeadLimit = 16384;
inline constexpr std::size_t kHeadRead = 4096;

inline constexpr std::string_view kReply200 = "HTTP/1.1 200 Connection Established\r\n\r\n";
inline constexpr std::string_view kReply400 = "HTTP/1.1 400 Bad Request\r\n\r\n";
inline constexpr std::string_view kReply403 = "HTTP/1.1 403 Forbidden\r\n\r\n";
inline constexpr std::string_view kReply407 =
    "HTTP/1.1 407 Proxy Authentication Required\r\nProxy-Authenticate: Basic realm=\"OrvTerminal\"\r\n"
    "Connection: close\r\n\r\n";
inline constexpr std::string_view kReply431 = "HTTP/1.1 431 Request Header Fields Too Large\r\n\r\n";
inline constexpr std::string_view kReply502 = "HTTP/1.1 502 Bad Gateway\r\n\r\n";
inline constexpr std::string_view kReply503 = "HTTP/1.1 503 Service Unavailable\r\n\r\n";
inline constexpr std::string_view kReply504 = "HTTP/1.1 504 Gateway Timeout\r\n\r\n";

// Accepts until the token fires; one detached connection task per client, each in the start gate of
// `shared.startup` until it has named its target.
rt::Task<void> serve(boost::asio::ip::tcp::acceptor listener, ProxyShared shared, rt::CancelToken token,
                     std::chrono::milliseconds accept_pause = std::chrono::milliseconds(50));
// `start`: the client's place in the start gate, given up once it has named its target (none: no gate).
rt::Task<void> connection_task(boost::asio::ip::tcp::socket client, boost::asio::ip::tcp::endpoint peer,
                               ProxyShared shared, rt::CancelToken token, std::shared_ptr<PendingStart> start = {});
// One client from its first byte to its end; the error text of a connection that ended badly. `start` is told
// when the client has named its target (and, with credentials, passed their check). The relay gate ends the
// connection through `own` when its relay gives way to a newer one.
rt::Task<Status> proxy_handle_conn(boost::asio::ip::tcp::socket& client, const ProxyShared& shared,
                                   bool client_on_loopback, PendingStart* start = nullptr, rt::CancelToken own = {});

// 0x00 or 0x02 when offered and fitting the configuration, else 0xFF.
std::uint8_t choose_socks_method(bool credentials_configured, std::span<const std::uint8_t> offered);
// Same lengths, then every byte compared without an early exit.
bool credentials_match(const ProxyAuthConfig& configured, std::string_view username, std::string_view password);
// Standard padded Base64 of "user:password".
std::string expected_basic_token(const ProxyAuthConfig& auth);
// A SOCKS5 address as host text: dotted IPv4, RFC 5952 IPv6 without brackets.
std::string socks_ipv4_text(std::span<const std::uint8_t, 4> b);
std::string socks_ipv6_text(std::span<const std::uint8_t, 16> b);

// When one relay last moved a byte either way, for the relay gate; shared with the SSH connection's thread,
// which tells it what a channel's relay moves.
using RelayActivity = std::shared_ptr<LastMoved>;
// Counts what a relay on the SSH connection's thread moves, into the counters and the relay's activity.
SshChannel::RelayMoved counting(std::shared_ptr<ProxyCounters> counters, RelayActivity activity);

// Copies both ways (see socket_pump) until both ends closed or one side failed, however long it stays quiet;
// both sockets keep TCP keep-alive, which ends the relay once a peer has gone.
rt::Task<void> relay(boost::asio::ip::tcp::socket& client, boost::asio::ip::tcp::socket& upstream,
                     std::string initial_upstream, ProxyCounters& counters, RelayActivity activity = {});
// The same between the client and a channel of the exit; the channel is closed at the end. The counters are
// shared with the SSH connection's thread, which may count the last bytes after a cancelled relay returned;
// `activity` is the one the channel's relay tells, if it was started with the channel's opening.
rt::Task<void> relay_channel(boost::asio::ip::tcp::socket& client, SshChannel& channel, std::string initial_upstream,
                             std::shared_ptr<ProxyCounters> counters, RelayActivity activity = {});
// `relay` or `relay_channel`, by what the upstream is.
rt::Task<void> relay_upstream(boost::asio::ip::tcp::socket& client, Upstream& upstream, std::string initial_upstream,
                              std::shared_ptr<ProxyCounters> counters, RelayActivity activity = {});

}  // namespace proxy_server
}  // namespace orv
