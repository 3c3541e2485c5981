// Address vocabulary shared by the command line, the engine and the bypass routes.
#pragma once

#include <netinet/in.h>

#include <array>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

#include "result.hpp"

namespace ottun {

// An IPv4 address kept as a host-order number (so that comparisons follow network order).
struct Ipv4 {
    std::uint32_t value = 0;
    auto operator<=>(const Ipv4&) const = default;
    std::string text() const;
    static Result<Ipv4> parse(std::string_view text);
    std::uint8_t octet(int i) const { return static_cast<std::uint8_t>(value >> (24 - 8 * i)); }
};

struct Ipv6 {
    std::array<std::uint8_t, 16> bytes{};
    auto operator<=>(const Ipv6&) const = default;
    std::string text() const;
};

using IpAddress = std::variant<Ipv4, Ipv6>;
Result<IpAddress> parse_ip(std::string_view text);
std::string ip_text(const IpAddress& ip);

// An IPv4 or IPv6 network whose host bits are zero: one `--bypass` value and a route's destination.
struct BypassCidr {
    IpAddress address;
    std::uint8_t prefix = 0;
    bool operator==(const BypassCidr&) const = default;
    bool is_v4() const { return std::holds_alternative<Ipv4>(address); }
    // The address alone for a full-length prefix, else "address/prefix".
    std::string text() const;
    // "a.b.c.d/len" (or the IPv6 form) as `ip` takes it.
    std::string prefix_text() const;
    // "addr/len" or a bare address (a full-length prefix); host bits beyond the prefix are refused.
    static Result<BypassCidr> parse(std::string_view text);
};
using DestinationNetwork = BypassCidr;

// Not 0.0.0.0, 255.255.255.255, 127/8, 224/4 (to 239) or 169.254/16.
bool usable_gateway(Ipv4 ip);
// A usable gateway address; the tunnel itself is recognised by its name and index, not by its subnet.
bool usable_local(Ipv4 ip);

struct SocketAddress {
    IpAddress ip;
    std::uint16_t port = 0;
    std::string text() const;  // 192.168.1.5:1080 or [::2]:1080
    bool loopback() const;
};

}  // namespace ottun
