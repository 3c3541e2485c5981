#include "bypass_refresh/routes.hpp"

#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <limits>
#include <tuple>

#include "log.hpp"

namespace ottun {
namespace {

std::atomic<std::uint32_t> g_tunnel_if_index{0};

}  // namespace

void set_tunnel_if_index(std::uint32_t if_index) { g_tunnel_if_index = if_index; }

std::string RouteKey::debug_text() const {
    return "(" + destination.text() + ", " + std::to_string(if_index) + ", " + gateway.text() + ")";
}

bool has_destination(const RouteRow& row, const DestinationNetwork& d) { return row.destination == d; }

bool exact_for(const RouteRow& row, const RouteKey& key) {
    return has_destination(row, key.destination) && row.if_index == key.if_index && row.next_hop == key.gateway;
}

bool live_exact(const RouteRow& row, const RouteKey& key) { return exact_for(row, key) && row.live; }

bool conflicts(const RouteRow& row, const RouteKey& key) {
    return has_destination(row, key.destination) && (row.if_index != key.if_index || row.next_hop != key.gateway);
}

bool owned_form(const RouteRow& row) {
    return row.is_static && row.metric == 1 && row.destination.is_v4() && row.destination.prefix != 0 &&
           row.if_index != 0 && usable_gateway(row.next_hop);
}

RouteKey key_of(const RouteRow& row) { return RouteKey{row.destination, row.if_index, row.next_hop}; }

bool is_tunnel_interface(const std::string& name) {
    std::string lower = name;
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower.find("wintun") != std::string::npos || lower.find("ottun") != std::string::npos ||
           lower.starts_with("utun") || lower.starts_with("tun");
}

namespace {

bool candidate(const AdapterInfo& a) {
    if (!a.ipv4 || !a.up || a.if_index == 0 || a.loopback || a.excluded_type) return false;
    if (a.if_index == g_tunnel_if_index.load()) return false;
    if (!usable_local(*a.ipv4) || is_tunnel_interface(a.name)) return false;
    return std::none_of(a.other_names.begin(), a.other_names.end(), is_tunnel_interface);
}

std::optional<PhysicalUplink> offer_of(const AdapterInfo& a, const std::vector<RouteRow>& routes) {
    const RouteRow* best = nullptr;
    for (const auto& r : routes) {
        if (r.if_index != a.if_index || !r.destination.is_v4() || r.destination.prefix != 0 || !r.live ||
            !usable_gateway(r.next_hop)) {
            continue;
        }
        if (!best || std::tie(r.metric, r.next_hop) < std::tie(best->metric, best->next_hop)) best = &r;
    }
    constexpr auto kMax32 = std::numeric_limits<std::uint32_t>::max();
    PhysicalUplink up{a.name, a.if_index, *a.ipv4, {}, std::numeric_limits<std::uint64_t>::max()};
    if (best) {
        up.gateway = best->next_hop;
        if (a.interface_metric && best->metric != kMax32 && *a.interface_metric != kMax32) {
            up.metric = std::uint64_t{best->metric} + std::uint64_t{*a.interface_metric};
        }
    } else if (a.gateway) {
        up.gateway = *a.gateway;
    } else {
        return std::nullopt;
    }
    if (!usable_gateway(up.gateway)) return std::nullopt;
    return up;
}

}  // namespace

std::optional<PhysicalUplink> pick_physical_uplink(const std::vector<AdapterInfo>& adapters,
                                                   const std::vector<RouteRow>& routes) {
    std::optional<PhysicalUplink> chosen;
    for (const auto& a : adapters) {
        if (!candidate(a)) continue;
        auto offer = offer_of(a, routes);
        if (!offer) continue;
        if (!chosen || std::tie(offer->metric, offer->if_index, offer->local_v4, offer->gateway) <
                           std::tie(chosen->metric, chosen->if_index, chosen->local_v4, chosen->gateway)) {
            chosen = offer;
        }
    }
    return chosen;
}

void verify_adapters(std::vector<AdapterInfo>& adapters) {
    int sock = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    for (auto& a : adapters) {
        if (!candidate(a)) continue;
        ifreq ifr{};
        int err = 0;
        if (sock < 0) {
            err = errno;
        } else if (!::if_indextoname(a.if_index, ifr.ifr_name) || ::ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) {
            err = errno;
        }
        if (err != 0) {
            a.up = false;
            OTTUN_LOG(Warn, log::kBypass, "[ot-tun-helper] skipping unverified interface if_index:{} error:{}",
                      a.if_index, "SIOCGIFFLAGS if_index:" + std::to_string(a.if_index) + " error:" + errno_text(err));
            continue;
        }
        // Linux keeps no metric per interface: the route's own metric ranks the uplinks.
        a.interface_metric = 0;
        a.up = (ifr.ifr_flags & IFF_UP) && (ifr.ifr_flags & IFF_RUNNING);
    }
    if (sock >= 0) ::close(sock);
}

}  // namespace ottun
