#include "services/proxy/physical_uplink.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <limits>
#include <mutex>
#include <sstream>
#include <tuple>

#include "core/io_error.hpp"
#include "core/text.hpp"
#include "filelog/log.hpp"
#include "platform/pty.hpp"
#include "platform/rtnetlink.hpp"

namespace orv {

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
constexpr std::string_view kTarget = "orvantix_terminal::services::vpn_direct";

template <typename... Args>
void direct_log(log::Level level, fmt::format_string<Args...> f, Args&&... args) {
    log::at(level, kTarget, f, std::forward<Args>(args)...);
}

std::uint32_t as_number(const Ipv4Address& a) { return a.to_uint(); }

std::string gateway_text(const std::optional<Ipv4Address>& g) { return g ? g->to_string() : std::string("none"); }

// The local address of a UDP socket of `family` connected to `to` (no packet is sent).
template <typename Endpoint>
std::optional<asio::ip::address> connected_source(int family, const Endpoint& bind_to, const Endpoint& to) {
    platform::UniqueFd fd(::socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::nullopt;
    if (::bind(fd.get(), bind_to.data(), static_cast<socklen_t>(bind_to.size())) != 0) return std::nullopt;
    if (::connect(fd.get(), to.data(), static_cast<socklen_t>(to.size())) != 0) return std::nullopt;
    Endpoint local;
    socklen_t len = static_cast<socklen_t>(local.capacity());
    if (::getsockname(fd.get(), local.data(), &len) != 0) return std::nullopt;
    local.resize(len);
    return local.address();
}

std::optional<Ipv4Address> parse_v4(std::string_view text) {
    boost::system::error_code ec;
    auto a = asio::ip::make_address_v4(std::string(text), ec);
    if (ec) return std::nullopt;
    return a;
}

// The IPv4 addresses of the "nameserver" lines of a resolver file.
std::vector<Ipv4Address> resolv_conf_servers(const char* path) {
    std::ifstream in(path);
    std::vector<Ipv4Address> out;
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string key, value;
        if (!(words >> key >> value) || key != "nameserver") continue;
        if (auto a = parse_v4(value)) out.push_back(*a);
    }
    return out;
}

// The servers systemd-resolved keeps for one link ("SERVERS=" of its link state file), IPv4 only.
std::vector<Ipv4Address> resolved_link_servers(std::uint32_t index) {
    std::ifstream in("/run/systemd/resolve/netif/" + std::to_string(index));
    std::vector<Ipv4Address> out;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.starts_with("SERVERS=")) continue;
        std::istringstream words(line.substr(8));
        std::string w;
        while (words >> w) {
            if (auto a = parse_v4(w.substr(0, w.find_first_of(":#%")))) out.push_back(*a);
        }
    }
    return out;
}

// The machine's resolvers without loopback stubs (a socket bound to the uplink cannot reach them); a stub
// resolver's upstream list when /etc/resolv.conf names only the stub.
std::vector<Ipv4Address> system_dns_servers() {
    auto drop_loopback = [](std::vector<Ipv4Address> v) {
        std::erase_if(v, [](const Ipv4Address& a) { return a.is_loopback(); });
        return v;
    };
    auto servers = drop_loopback(resolv_conf_servers("/etc/resolv.conf"));
    if (servers.empty()) servers = drop_loopback(resolv_conf_servers("/run/systemd/resolve/resolv.conf"));
    return servers;
}

bool point_to_point_link(const rtnl::Link& l) {
    switch (l.type) {
        case ARPHRD_PPP:
        case ARPHRD_LOOPBACK:
        case ARPHRD_NONE:
        case ARPHRD_TUNNEL:
        case ARPHRD_TUNNEL6:
        case ARPHRD_SIT:
        case ARPHRD_IPGRE:
            return true;
        default:
            return (l.flags & IFF_POINTOPOINT) != 0;
    }
}

// A default route the uplink choice may use: unicast, main table, not through loopback, link not down.
bool live_default(const rtnl::Route& r, std::uint32_t loopback_index) {
    return r.dst_len == 0 && r.type == RTN_UNICAST && !r.multipath && !(r.flags & RTNH_F_LINKDOWN) && r.oif != 0 &&
           r.oif != loopback_index;
}

Ipv4Address from_be(std::uint32_t be) { return Ipv4Address(ntohl(be)); }

void fill_addresses(NetworkInterface& nic, const std::vector<rtnl::Address>& addrs) {
    for (const auto& a : addrs) {
        if (a.index != nic.index) continue;
        if (a.family == AF_INET && a.prefix <= 32) {
            Ipv4Address::bytes_type b;
            std::copy_n(a.bytes.begin(), 4, b.begin());
            nic.ipv4.emplace_back(Ipv4Address(b), a.prefix);
        } else if (a.family == AF_INET6 && a.prefix <= 128) {
            asio::ip::address_v6::bytes_type b;
            std::copy_n(a.bytes.begin(), 16, b.begin());
            nic.ipv6.emplace_back(asio::ip::address_v6(b), a.prefix);
        }
    }
}

bool holds(const NetworkInterface& nic, const asio::ip::address& local) {
    if (local.is_v4()) {
        return std::any_of(nic.ipv4.begin(), nic.ipv4.end(), [&](const auto& p) { return p.first == local.to_v4(); });
    }
    return std::any_of(nic.ipv6.begin(), nic.ipv6.end(), [&](const auto& p) { return p.first == local.to_v6(); });
}

template <typename Bytes>
bool prefix_contains(const Bytes& net, const Bytes& addr, unsigned prefix) {
    for (unsigned bit = 0; bit < prefix && bit < net.size() * 8; ++bit) {
        const unsigned mask = 0x80u >> (bit % 8);
        if ((net[bit / 8] & mask) != (addr[bit / 8] & mask)) return false;
    }
    return true;
}

bool network_contains(const NetworkInterface& nic, const asio::ip::address& local) {
    if (local.is_v4()) {
        return std::any_of(nic.ipv4.begin(), nic.ipv4.end(), [&](const auto& p) {
            return prefix_contains(p.first.to_bytes(), local.to_v4().to_bytes(), p.second);
        });
    }
    return std::any_of(nic.ipv6.begin(), nic.ipv6.end(), [&](const auto& p) {
        return prefix_contains(p.first.to_bytes(), local.to_v6().to_bytes(), p.second);
    });
}

// The link's state read again by its index: whether it is connected, or the system's failure.
Result<bool> interface_check(std::uint32_t index) {
    char name[IF_NAMESIZE] = {};
    if (::if_indextoname(index, name) == nullptr) return fail(os_error_text(errno));
    platform::UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return fail(os_error_text(errno));
    ifreq req{};
    std::memcpy(req.ifr_name, name, IF_NAMESIZE);
    if (::ioctl(fd.get(), SIOCGIFFLAGS, &req) != 0) return fail(os_error_text(errno));
    return (req.ifr_flags & IFF_RUNNING) != 0;
}

void check_interface(UplinkCandidate& c) {
    auto connected = interface_check(c.if_index);
    if (!connected) {
        c.up = false;
        direct_log(log::Level::Warn, "[VPN] skipping unverified interface if_index:{} error:{}", c.if_index,
                   fmt::format("GetIpInterfaceEntry if_index:{} error:{}", c.if_index, connected.error()));
        return;
    }
    // No interface metric here: the route metric alone ranks the links.
    c.metric_known = true;
    c.interface_metric = 0;
    c.up = c.up && *connected;
}

// The default routes of the main IPv4 table, or the first fault of the table.
Result<std::vector<DefaultRoute>> default_routes() {
    auto rows = rtnl::ipv4_routes();
    if (!rows) return fail("GetIpForwardTable2 error:" + rows.error());
    std::uint32_t loopback = ::if_nametoindex("lo");
    std::vector<DefaultRoute> out;
    for (const auto& r : *rows) {
        if (r.family != AF_INET || (r.gateway_family != 0 && r.gateway_family != AF_INET))
            return fail("non-IPv4 row in IPv4 route table");
        if (r.dst_len > 32) return fail("invalid IPv4 route prefix length");
        if (live_default(r, loopback)) out.push_back(DefaultRoute{r.oif, from_be(r.gateway_be), r.priority});
    }
    return out;
}

// The best default route of one interface: lowest metric, then lower next hop, then the first listed.
std::optional<DefaultRoute> best_route(std::uint32_t index, const std::vector<DefaultRoute>& routes) {
    std::optional<DefaultRoute> best;
    for (const auto& r : routes) {
        if (r.if_index != index || !vpn_direct::usable_ipv4(r.next_hop)) continue;
        if (!best || std::tuple(r.metric, as_number(r.next_hop)) < std::tuple(best->metric, as_number(best->next_hop)))
            best = r;
    }
    return best;
}

Result<PhysicalUplink> run_find(const std::function<Result<PhysicalUplink>()>& find) {
    try {
        return find();
    } catch (const std::exception& e) {
        return fail(fmt::format("physical network capture worker failed: {}", e.what()));
    }
}

}  // namespace

std::optional<asio::ip::address> probe_local_address() {
    using udp = asio::ip::udp;
    if (auto v4 = connected_source(AF_INET, udp::endpoint(asio::ip::address_v4::any(), 0),
                                   udp::endpoint(asio::ip::make_address_v4("10.254.254.254"), 1)))
        return v4;
    return connected_source(AF_INET6, udp::endpoint(asio::ip::address_v6::any(), 0),
                            udp::endpoint(asio::ip::make_address_v6("fdff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), 1));
}

std::vector<NetworkInterface> list_network_interfaces() {
    const auto local = probe_local_address().value_or(asio::ip::make_address("127.0.0.1"));
    auto links = rtnl::links();
    auto addrs = rtnl::addresses();
    if (!links || !addrs) return {};
    auto routes = rtnl::ipv4_routes();
    const std::uint32_t loopback_index = ::if_nametoindex("lo");
    const auto dns = system_dns_servers();
    std::vector<NetworkInterface> out;
    for (const auto& l : *links) {
        NetworkInterface nic;
        nic.index = l.index;
        nic.name = l.name;
        nic.friendly_name = l.alias;
        nic.type = l.type;
        nic.loopback = l.type == ARPHRD_LOOPBACK;
        nic.point_to_point = point_to_point_link(l);
        nic.up = (l.flags & IFF_UP) && (l.flags & IFF_RUNNING);
        fill_addresses(nic, *addrs);
        if (routes) {
            for (const auto& r : *routes) {
                if (r.oif == nic.index && live_default(r, loopback_index) && r.gateway_family == AF_INET)
                    nic.gateways.push_back(from_be(r.gateway_be));
            }
        }
        nic.dns_servers = resolved_link_servers(nic.index);
        if (nic.dns_servers.empty() && !nic.loopback) nic.dns_servers = dns;
        nic.is_default = holds(nic, local);
        out.push_back(std::move(nic));
    }
    return out;
}

Result<NetworkInterface> default_network_interface() {
    auto all = list_network_interfaces();
    for (const auto& nic : all) {
        if (nic.is_default) return nic;
    }
    auto local = probe_local_address();
    if (!local) return fail("Local IP address not found");
    auto found = std::find_if(all.begin(), all.end(), [&](const auto& n) { return holds(n, *local); });
    if (found == all.end())
        found = std::find_if(all.begin(), all.end(), [&](const auto& n) { return network_contains(n, *local); });
    if (found == all.end()) return fail("Default interface not found");
    return *std::find_if(all.begin(), all.end(), [&](const auto& n) { return n.index == found->index; });
}

Result<PhysicalUplink> find_physical_uplink() {
    auto all = list_network_interfaces();
    if (all.empty()) return fail("adapter enumeration returned no interfaces");
    std::vector<UplinkCandidate> candidates;
    for (const auto& nic : all) candidates.push_back(vpn_direct::make_candidate(nic));
    for (auto& c : candidates) {
        if (vpn_direct::eligible(c)) check_interface(c);
    }
    auto routes = default_routes();
    if (!routes) return fail(routes.error());
    return vpn_direct::choose_uplink(candidates, *routes);
}

namespace vpn_direct {

bool usable_ipv4(const Ipv4Address& a) {
    const auto b = a.to_bytes();
    if (a.is_unspecified() || a == Ipv4Address::broadcast()) return false;
    if (b[0] == 127 || (b[0] >= 224 && b[0] <= 239)) return false;
    return !(b[0] == 169 && b[1] == 254);
}

TunnelVerdict is_tunnel_adapter(std::string_view name, const Ipv4Address& /*address*/) {
    const auto lower = text::ascii_lower(name);
    if (lower.starts_with(kTunnelDeviceWord)) return TunnelVerdict::TunnelSubnet;
    if (lower.starts_with("utun") || lower.starts_with("tun") || lower.find("wintun") != std::string::npos ||
        lower.find(kTunnelDeviceWord) != std::string::npos)
        return TunnelVerdict::TunnelName;
    return TunnelVerdict::NotTunnel;
}

UplinkCandidate make_candidate(const NetworkInterface& nic) {
    UplinkCandidate c;
    c.name = nic.name;
    if (nic.friendly_name) c.aliases.push_back(*nic.friendly_name);
    if (nic.description) c.aliases.push_back(*nic.description);
    c.dns_servers = nic.dns_servers;
    c.if_index = nic.index;
    c.up = nic.up;
    c.loopback = nic.loopback;
    c.point_to_point = nic.point_to_point;
    if (!nic.ipv4.empty()) c.ipv4 = nic.ipv4.front().first;
    if (!nic.gateways.empty()) c.gateway = nic.gateways.front();
    return c;
}

bool eligible(const UplinkCandidate& c) {
    if (!c.up || c.loopback || c.point_to_point || c.if_index == 0 || !c.ipv4 || !usable_ipv4(*c.ipv4)) return false;
    if (is_tunnel_adapter(c.name, *c.ipv4) != TunnelVerdict::NotTunnel) return false;
    return std::all_of(c.aliases.begin(), c.aliases.end(),
                       [&](const auto& a) { return is_tunnel_adapter(a, *c.ipv4) == TunnelVerdict::NotTunnel; });
}

Result<PhysicalUplink> choose_uplink(const std::vector<UplinkCandidate>& candidates,
                                     const std::vector<DefaultRoute>& routes) {
    using Key = std::tuple<std::uint64_t, std::uint32_t, std::uint32_t, std::uint32_t>;
    constexpr auto kAll32 = std::numeric_limits<std::uint32_t>::max();
    std::optional<std::pair<Key, const UplinkCandidate*>> chosen;
    std::optional<Ipv4Address> chosen_gateway;
    for (const auto& c : candidates) {
        if (!eligible(c)) continue;
        auto route = best_route(c.if_index, routes);
        auto gateway = route ? std::optional(route->next_hop) : c.gateway;
        if (!gateway || !usable_ipv4(*gateway)) continue;
        std::uint64_t metric = std::numeric_limits<std::uint64_t>::max();
        if (c.metric_known && route && route->metric != kAll32 && c.interface_metric != kAll32)
            metric = std::uint64_t(route->metric) + c.interface_metric;
        Key key{metric, c.if_index, as_number(*c.ipv4), as_number(*gateway)};
        if (!chosen || key < chosen->first) {
            chosen = std::pair{key, &c};
            chosen_gateway = gateway;
        }
    }
    if (!chosen) return fail("no physical network interface with an IPv4 address and gateway is up");
    const auto& c = *chosen->second;
    return PhysicalUplink{c.name, c.dns_servers, c.if_index, *c.ipv4, chosen_gateway};
}

Result<PhysicalUplink> discover_default_uplink() {
    auto nic = default_network_interface();
    if (!nic) return fail(fmt::format("could not determine the default network interface: {}", nic.error()));
    auto c = make_candidate(*nic);
    if (!c.ipv4 || !usable_ipv4(*c.ipv4))
        return fail(fmt::format("default interface {} has no usable IPv4 address", nic->name));
    if (is_tunnel_adapter(c.name, *c.ipv4) != TunnelVerdict::NotTunnel) {
        direct_log(log::Level::Info, "[VPN] tun-direct captured if:{} index:{} local:{} dns_count:{}", c.name,
                   c.if_index, c.ipv4->to_string(), c.dns_servers.size());
        std::optional<Ipv4Address> gateway;
        if (c.gateway && usable_ipv4(*c.gateway)) gateway = c.gateway;
        return PhysicalUplink{c.name, c.dns_servers, c.if_index, *c.ipv4, gateway};
    }
    if (!eligible(c)) return fail(fmt::format("default interface {} is not a physical uplink", nic->name));
    return find_physical_uplink();
}

rt::Task<Result<PhysicalUplink>> capture_default_network(int attempts, std::chrono::milliseconds pause,
                                                         std::function<Result<PhysicalUplink>()> discover) {
    std::string last;
    for (int attempt = 1;; ++attempt) {
        auto work = [&discover]() -> Result<Result<PhysicalUplink>> {
            try {
                return discover();
            } catch (const std::exception& e) {
                return fail(e.what());
            }
        };
        auto found = co_await rt::spawn_blocking(std::move(work));
        if (!found) co_return fail(fmt::format("default network capture worker failed: {}", found.error()));
        if (!*found) {
            last = found->error();
        } else {
            const auto& u = **found;
            switch (is_tunnel_adapter(u.name, u.local_ipv4)) {
                case TunnelVerdict::NotTunnel:
                    co_return std::move(**found);
                case TunnelVerdict::TunnelName:
                    co_return fail(
                        fmt::format("the default route belongs to another VPN/tunnel interface ('{}') — "
                                    "disconnect it before starting Full VPN with rules",
                                    u.name));
                case TunnelVerdict::TunnelSubnet:
                    last = fmt::format("default route still points at the tunnel interface ({} {})", u.name,
                                       u.local_ipv4.to_string());
                    break;
            }
        }
        co_await rt::sleep(pause);
        if (attempt >= attempts) break;
    }
    co_return fail(fmt::format("{} — is a previous tunnel still tearing down? Try again in a few seconds", last));
}

PhysicalUplink current_uplink(UplinkHolder& holder) {
    std::shared_lock lock(holder.mutex());
    return holder.uplink();
}

Status bind_to_interface(UplinkHolder& holder, int fd) {
    if (!holder.bind_enabled().load()) return {};
    const auto uplink = current_uplink(holder);
    if (uplink.if_index == 0 || uplink.local_ipv4.is_unspecified())
        return fail("physical interface index and source IPv4 must be specified");
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, uplink.name.c_str(),
                     static_cast<socklen_t>(uplink.name.size())) != 0)
        return fail(os_error_text(errno));
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(uplink.local_ipv4.to_uint());
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) return fail(os_error_text(errno));
    return {};
}

rt::Task<Result<PhysicalUplink>> capture_physical_network(UplinkHolderPtr holder) {
    std::function<Result<PhysicalUplink>()> find = [] { return find_physical_uplink(); };
    co_return co_await capture_physical_network(std::move(holder), std::move(find));
}

rt::Task<Result<PhysicalUplink>> capture_physical_network(UplinkHolderPtr holder,
                                                          std::function<Result<PhysicalUplink>()> find) {
    const auto ticket = holder->next_ticket().fetch_add(1) + 1;
    // A named local: GCC 12 destroys a capturing lambda written inside a co_await expression twice.
    auto work = [find = std::move(find)] { return run_find(find); };
    auto found = co_await rt::spawn_blocking(std::move(work));
    if (!found) co_return fail(found.error());
    std::unique_lock lock(holder->mutex());
    if (ticket < holder->sequence()) co_return holder->uplink();
    auto old = std::exchange(holder->uplink(), *found);
    holder->sequence() = ticket;
    lock.unlock();
    if (old != *found && log::enabled(log::Level::Info)) {
        direct_log(log::Level::Info,
                   "[VPN] physical net changed if:{}->{} if_index:{}->{} local:{}->{} gateway:{}->{} dns_count:{}->{}",
                   old.name, found->name, old.if_index, found->if_index, old.local_ipv4.to_string(),
                   found->local_ipv4.to_string(), gateway_text(old.gateway), gateway_text(found->gateway),
                   old.dns_servers.size(), found->dns_servers.size());
    }
    co_return *found;
}

rt::Task<Result<tcp::socket>> connect_bound_tcp(UplinkHolderPtr holder, Ipv4Address address, std::uint16_t port,
                                                std::chrono::milliseconds limit) {
    platform::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP));
    if (fd.get() < 0) co_return fail("tcp socket: " + last_os_error());
    // Loopback never takes the tunnel, and a socket bound to the uplink could not reach it.
    if (!address.is_loopback()) {
        if (auto bound = bind_to_interface(*holder, fd.get()); !bound) co_return fail("tcp bind: " + bound.error());
    }
    int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK) != 0)
        co_return fail("tcp nonblocking: " + last_os_error());
    auto ex = co_await asio::this_coro::executor;
    boost::system::error_code ec;
    tcp::socket sock(ex);
    if (sock.assign(tcp::v4(), fd.get(), ec); ec) co_return fail("tcp nonblocking: " + os_error_text(ec.value()));
    fd.release();
    const tcp::endpoint target(address, port);
    auto attempt = [](tcp::socket s, tcp::endpoint to) -> rt::Task<std::pair<tcp::socket, boost::system::error_code>> {
        auto [cec] = co_await s.async_connect(to, asio::as_tuple(asio::use_awaitable));
        co_return std::pair{std::move(s), cec};
    };
    // A caller that gives up (its client gone, the race won by another address) ends the connect at once.
    auto done = co_await rt::with_deadline(limit, attempt(std::move(sock), target));
    if (!done) co_return fail(fmt::format("direct connect to {}:{} timed out", address.to_string(), port));
    if (done->second) {
        co_return fail(
            fmt::format("direct connect to {}:{} failed: {}", address.to_string(), port, io_error_text(done->second)));
    }
    co_return std::move(done->first);
}

}  // namespace vpn_direct
}  // namespace orv
