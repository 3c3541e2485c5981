// The kernel's network links, their addresses and the main IPv4 route table, read through rtnetlink dumps
// (the counterpart of the adapter and route-table queries of other systems).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace orv::rtnl {

struct Link {
    std::uint32_t index = 0;
    std::string name;
    std::optional<std::string> alias;
    unsigned type = 0;   // ARPHRD_*
    unsigned flags = 0;  // IFF_*
};

struct Address {
    std::uint32_t index = 0;
    int family = 0;  // AF_INET or AF_INET6
    std::array<std::uint8_t, 16> bytes{};
    std::uint8_t prefix = 0;
};

struct Route {
    int family = 0;
    std::uint8_t dst_len = 0;
    std::uint32_t oif = 0;
    // The next hop in network byte order; 0 when the route is on-link.
    std::uint32_t gateway_be = 0;
    // The next hop's family when the route names one (an IPv6 next hop of an IPv4 route is possible).
    int gateway_family = 0;
    std::uint32_t priority = 0;
    std::uint8_t type = 0;  // RTN_*
    std::uint32_t flags = 0;
    bool multipath = false;
};

// The system's text for each failure.
Result<std::vector<Link>> links();
Result<std::vector<Address>> addresses();
// The rows of the main IPv4 table, in the kernel's order.
Result<std::vector<Route>> ipv4_routes();

}  // namespace orv::rtnl
