// The route vocabulary of the bypass refresh: route rows, route keys, adapters and the physical uplink, and
// the readers of the system's route table and adapters (rtnetlink).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "net_types.hpp"
#include "result.hpp"

namespace ottun {

struct RouteRow {
    std::uint32_t metric = 0;
    std::uint32_t if_index = 0;
    DestinationNetwork destination{Ipv4{}, 0};
    Ipv4 next_hop;
    bool live = false;
    bool is_static = false;
};

struct RouteKey {
    DestinationNetwork destination{Ipv4{}, 0};
    std::uint32_t if_index = 0;
    Ipv4 gateway;
    bool operator==(const RouteKey&) const = default;
    // "(203.0.113.7, 12, 192.168.1.1)"
    std::string debug_text() const;
};

bool has_destination(const RouteRow& row, const DestinationNetwork& d);
bool exact_for(const RouteRow& row, const RouteKey& key);
bool live_exact(const RouteRow& row, const RouteKey& key);
bool conflicts(const RouteRow& row, const RouteKey& key);
// Static, metric 1, IPv4 with a prefix and an interface, and a usable gateway as next hop.
bool owned_form(const RouteRow& row);
RouteKey key_of(const RouteRow& row);

struct AdapterInfo {
    std::string name;
    std::vector<std::string> other_names;
    std::uint32_t if_index = 0;
    bool up = false;
    bool loopback = false;
    bool excluded_type = false;
    std::optional<Ipv4> ipv4;
    std::optional<Ipv4> gateway;
    std::optional<std::uint32_t> interface_metric;
};

struct PhysicalUplink {
    std::string name;
    std::uint32_t if_index = 0;
    Ipv4 local_v4;
    Ipv4 gateway;
    std::uint64_t metric = 0;
};

// The main IPv4 route table, in table order.
Result<std::vector<RouteRow>> read_ipv4_routes();
// Every link with its first IPv4 address and the next hop of its default route; empty on any failure.
std::vector<AdapterInfo> enumerate_adapters();
// Re-reads each candidate's link state; one that cannot be read drops out with a warning.
void verify_adapters(std::vector<AdapterInfo>& adapters);
bool is_tunnel_interface(const std::string& name);
std::optional<PhysicalUplink> pick_physical_uplink(const std::vector<AdapterInfo>& adapters,
                                                   const std::vector<RouteRow>& routes);
// The interface the engine made: never an uplink, whatever its name or address (0: none).
void set_tunnel_if_index(std::uint32_t if_index);

}  // namespace ottun
