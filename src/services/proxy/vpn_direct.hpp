// The upstream of one proxied connection: a DIRECT rule or a session without an exit connects straight out
// (its names looked up by name_lookup.hpp with the system's resolver settings); everything else rides the SSH
// exit as a direct-tcpip channel, which the exit host resolves and connects.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/proxy/direct_dns.hpp"
#include "services/proxy/name_lookup.hpp"
#include "services/proxy/vpn_rules.hpp"
#include "services/ssh/ssh_connection.hpp"

namespace orv {

class SshEgress;
// The session's exit: null for a direct egress.
using EgressHandle = std::shared_ptr<SshEgress>;
// The ruleset of a session, shared read-only by its connections; in tun mode with the DIRECT path over the
// physical uplink.
struct RulesContext {
    RuleSet rules;
    std::shared_ptr<DirectPathContext> direct;
};

// A TCP stream, or a channel through the exit.
using Upstream = std::variant<boost::asio::ip::tcp::socket, std::shared_ptr<SshChannel>>;

struct RelayFailure {
    std::string text;
    // The target was refused on purpose (not a network failure): a loopback target for a remote client, or
    // the proxy's own listening address.
    bool forbidden = false;
    // No answer within the dial's (or the exit channel's) time limit.
    bool timed_out = false;
};

// How long one address of a dial straight out may take to connect; the name's lookup before has a deadline
// of its own.
inline constexpr std::chrono::milliseconds kDialLimit{20'000};

// What every connection of one listener shares for opening upstreams, and whose connection it is.
struct RelayContext {
    EgressHandle egress;
    std::shared_ptr<const RulesContext> rules;
    // The lookups of the direct road; its client is set for each connection.
    LookupOrigin names;
    // The address the proxy listens on (set by its listener): no target, since a relay to it would come back
    // as a new client of the proxy, and that one's too.
    std::optional<boost::asio::ip::tcp::endpoint> listening;
    std::chrono::milliseconds dial_limit = kDialLimit;
    // The client's socket (set for each connection; none: no client): a dial straight out, its name's lookup
    // included, ends as soon as the client hangs up.
    boost::asio::ip::tcp::socket* client = nullptr;
};

namespace vpn_direct {
// Opens the upstream for host and port. A DIRECT target in tun mode leaves over the physical uplink with this
// program's own DNS lookup. A client that is not on this machine's loopback may not reach
// loopback services through the proxy (a listener on all interfaces would open them to the network), on any
// road: a target that names 127.0.0.0/8, 0.0.0.0/8, ::1 or :: in any spelling, or a localhost name, is
// refused for it before anything is opened (the exit host included); on the direct road also a name that
// resolves to one of them.
// Straight out, a name's addresses are raced (see happy_eyeballs.hpp), each address under `dial_limit`
// ("direct connect to {}:{} timed out after {}s" when all ran it out, or the race its whole limit), and an
// upstream that turns out to be the proxy's own listening address is closed at once and refused. The dial ends
// when the client at `ctx.client` hangs up ("the client left before its upstream was open"): its end of
// stream counts, since a client that has gone and one that only closed its sending side look the same here, and
// so do a reset and an error. Bytes the client sends meanwhile wake nothing and stay in its socket for the relay.
// Through the exit: "VPN egress is reconnecting" while it is rebuilt, "VPN egress target {}:{} refused by
// exit host: {}", "VPN egress channel open to {}:{} timed out after {}s" and "... failed: {}" (which also
// asks the exit for a recovery).
// With `on_open`, a channel through the exit is relayed to that socket from its opening on (see
// `SshConnection::open_direct_tcpip_relayed`; the channel's `relaying` tells whether it is).
rt::Task<std::expected<Upstream, RelayFailure>> vpn_direct_relay(const RelayContext& ctx, std::string host,
                                                                 std::uint16_t port, bool client_on_loopback,
                                                                 std::optional<SocketRelayPlan> on_open = {});
// The name of a channel-open refusal code (RFC 4254), "Unknown" for any other.
std::string_view refusal_name(std::uint32_t code);
// True for the addresses above.
bool is_loopback_target(const boost::asio::ip::address& a);
// True when `upstream`, a connected socket, reached the listener at `listening`: that very address, or for a
// listener on all addresses any address of this machine with the listener's port.
bool reaches_listener(const boost::asio::ip::tcp::socket& upstream, const boost::asio::ip::tcp::endpoint& listening);
// True when a resolver would take `host` for one of those addresses without asking a name server: the IPv4
// numbers in every form inet_aton reads ("127.1", "0x7f.1", "2130706433", "0177.0.0.1"), IPv6 texts (with
// brackets or a zone too), and "localhost" with its subdomains and usual aliases; letter case, white space
// around it and trailing dots do not matter. An empty host counts too.
bool names_loopback(std::string_view host);
}  // namespace vpn_direct

namespace proxy_egress {
// Plain TCP connect to the addresses `names` finds for the host (see `NameLookups::resolve`), raced as
// happy_eyeballs.hpp does with `limit` for each; "direct connect to {}:{} failed: {}". With `allow_loopback`
// false, loopback addresses among the resolved ones are skipped.
rt::Task<std::expected<boost::asio::ip::tcp::socket, RelayFailure>> connect_direct(
    std::string host, std::uint16_t port, bool allow_loopback, LookupOrigin names = {},
    std::chrono::milliseconds limit = kDialLimit);
}  // namespace proxy_egress

}  // namespace orv
