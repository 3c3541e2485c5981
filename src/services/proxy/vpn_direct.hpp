// The upstream of one proxied connection. Without an SSH exit (which this build does not have yet) every
// target gets a plain connect through the system resolver.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <memory>
#include <string>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv {

class SshEgress;
// The session's exit: null for a direct egress.
using EgressHandle = std::shared_ptr<SshEgress>;
// The ruleset of a session with DIRECT rules; not built yet, so always null.
struct RulesContext;

struct RelayFailure {
    std::string text;
    // The target was refused on purpose (not a network failure): a loopback target for a remote client.
    bool forbidden = false;
};

// What every connection of one listener shares for opening upstreams.
struct RelayContext {
    EgressHandle egress;
    std::shared_ptr<const RulesContext> rules;
};

namespace vpn_direct {
// Opens the upstream for host and port. A client that is not on this machine's loopback may not reach
// loopback services through the proxy (a listener on all interfaces would open them to the network):
// targets that are or resolve to 127.0.0.0/8, 0.0.0.0/8, ::1 or :: are refused for it.
rt::Task<std::expected<boost::asio::ip::tcp::socket, RelayFailure>> vpn_direct_relay(const RelayContext& ctx,
                                                                                     std::string host,
                                                                                     std::uint16_t port,
                                                                                     bool client_on_loopback);
// True for the addresses above.
bool is_loopback_target(const boost::asio::ip::address& a);
}  // namespace vpn_direct

namespace proxy_egress {
// Plain TCP connect with the system resolver; "direct connect to {}:{} failed: {}". With `allow_loopback`
// false, loopback addresses among the resolved ones are skipped.
rt::Task<std::expected<boost::asio::ip::tcp::socket, RelayFailure>> connect_direct(std::string host, std::uint16_t port,
                                                                                   bool allow_loopback);
}  // namespace proxy_egress

}  // namespace orv
