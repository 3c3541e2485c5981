// The physical IPv4 uplink of the machine while the tunnel holds the default route: which interface carries
// traffic outside the tunnel, a shared holder of the current answer that a capture refreshes, and sockets
// pinned to that interface (a bind for any socket, and a bound TCP connect with a time limit). The exit's own
// connection, DIRECT connections and their DNS queries leave through these instead of looping into the tunnel.
#pragma once

#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv {

using Ipv4Address = boost::asio::ip::address_v4;

struct PhysicalUplink {
    std::string name;
    std::vector<Ipv4Address> dns_servers;
    std::uint32_t if_index = 0;
    Ipv4Address local_ipv4;
    std::optional<Ipv4Address> gateway;
    bool operator==(const PhysicalUplink&) const = default;
};

// The current uplink of one tun-mode session, shared by the exit, its probe and the relay.
class UplinkHolder {
public:
    explicit UplinkHolder(PhysicalUplink first) : uplink_(std::move(first)) {}

    std::shared_mutex& mutex() { return mutex_; }
    // Only under `mutex`.
    std::uint64_t& sequence() { return sequence_; }
    PhysicalUplink& uplink() { return uplink_; }
    std::atomic<std::uint64_t>& next_ticket() { return next_ticket_; }
    std::atomic<bool>& bind_enabled() { return bind_enabled_; }

private:
    std::shared_mutex mutex_;
    std::uint64_t sequence_ = 0;
    PhysicalUplink uplink_;
    std::atomic<std::uint64_t> next_ticket_{0};
    std::atomic<bool> bind_enabled_{true};
};
using UplinkHolderPtr = std::shared_ptr<UplinkHolder>;

// One interface as the system lists it.
struct NetworkInterface {
    std::uint32_t index = 0;
    std::string name;
    std::optional<std::string> friendly_name;
    std::optional<std::string> description;
    unsigned type = 0;  // ARPHRD_*
    bool point_to_point = false;
    std::vector<std::pair<Ipv4Address, std::uint8_t>> ipv4;
    std::vector<std::pair<boost::asio::ip::address_v6, std::uint8_t>> ipv6;
    bool up = false;
    bool loopback = false;
    std::vector<Ipv4Address> gateways;
    std::vector<Ipv4Address> dns_servers;
    bool is_default = false;
};

// The working record of one interface while the uplink is chosen.
struct UplinkCandidate {
    std::string name;
    std::vector<std::string> aliases;
    std::vector<Ipv4Address> dns_servers;
    bool metric_known = false;
    std::uint32_t interface_metric = 0;
    std::uint32_t if_index = 0;
    bool up = false;
    bool loopback = false;
    bool point_to_point = false;
    std::optional<Ipv4Address> ipv4;
    std::optional<Ipv4Address> gateway;
};

// One default route of the IPv4 table.
struct DefaultRoute {
    std::uint32_t if_index = 0;
    Ipv4Address next_hop;
    std::uint32_t metric = 0;
};

enum class TunnelVerdict { NotTunnel = 0, TunnelSubnet = 1, TunnelName = 2 };

// The tunnel helper names its device after this word ("ottun0", ...).
inline constexpr std::string_view kTunnelDeviceWord = "ottun";
inline constexpr std::chrono::milliseconds kBoundConnectLimit{10'000};

std::optional<boost::asio::ip::address> probe_local_address();
std::vector<NetworkInterface> list_network_interfaces();
Result<NetworkInterface> default_network_interface();
Result<PhysicalUplink> find_physical_uplink();

namespace vpn_direct {

// Not 0.0.0.0, 255.255.255.255, 127/8, 224/4 or 169.254/16.
bool usable_ipv4(const Ipv4Address& a);
// The tunnel helper's own device (known by the name it gives it) is `TunnelSubnet`: a tunnel still tearing
// down. Other tunnel-like names ("tun…", "utun…", "…wintun…", or the helper's word inside a name) are
// `TunnelName`. Addresses alone never make a tunnel, so a LAN on 10.0.0.0/24 counts.
TunnelVerdict is_tunnel_adapter(std::string_view name, const Ipv4Address& address);
UplinkCandidate make_candidate(const NetworkInterface& nic);
bool eligible(const UplinkCandidate& c);
// The scoring and choice among checked candidates and the default routes.
Result<PhysicalUplink> choose_uplink(const std::vector<UplinkCandidate>& candidates,
                                     const std::vector<DefaultRoute>& routes);

Result<PhysicalUplink> discover_default_uplink();
// The uplink at the start of a tun session: the discovery (`discover` in tests) tried up to `attempts` times,
// `pause` apart, while the default route still leads into our own tunnel that is tearing down; another VPN's
// tunnel ends it at once.
rt::Task<Result<PhysicalUplink>> capture_default_network(
    int attempts = 10, std::chrono::milliseconds pause = std::chrono::milliseconds(500),
    std::function<Result<PhysicalUplink>()> discover = discover_default_uplink);
PhysicalUplink current_uplink(UplinkHolder& holder);
// SO_BINDTODEVICE on the uplink's interface and a bind to its address; nothing when binding is off.
Status bind_to_interface(UplinkHolder& holder, int fd);
// Refreshes the holder from a fresh discovery (`find` in tests).
rt::Task<Result<PhysicalUplink>> capture_physical_network(UplinkHolderPtr holder);
rt::Task<Result<PhysicalUplink>> capture_physical_network(UplinkHolderPtr holder,
                                                          std::function<Result<PhysicalUplink>()> find);
// A TCP connection from a socket bound to the uplink: "tcp socket: {}", "tcp bind: {}", "tcp nonblocking: {}",
// "direct connect to {}:{} timed out" or "direct connect to {}:{} failed: {}".
rt::Task<Result<boost::asio::ip::tcp::socket>> connect_bound_tcp(UplinkHolderPtr holder, Ipv4Address address,
                                                                 std::uint16_t port,
                                                                 std::chrono::milliseconds limit = kBoundConnectLimit);
}  // namespace vpn_direct
}  // namespace orv
