#include "net_types.hpp"

#include <arpa/inet.h>

#include <charconv>

namespace ottun {

std::string Ipv4::text() const {
    return std::to_string(octet(0)) + "." + std::to_string(octet(1)) + "." + std::to_string(octet(2)) + "." +
           std::to_string(octet(3));
}

Result<Ipv4> Ipv4::parse(std::string_view text) {
    std::string copy(text);
    in_addr addr{};
    if (inet_pton(AF_INET, copy.c_str(), &addr) != 1) return fail("invalid IPv4 address");
    return Ipv4{ntohl(addr.s_addr)};
}

std::string Ipv6::text() const {
    char buf[INET6_ADDRSTRLEN];
    inet_ntop(AF_INET6, bytes.data(), buf, sizeof buf);
    return buf;
}

Result<IpAddress> parse_ip(std::string_view text) {
    if (auto v4 = Ipv4::parse(text)) return IpAddress{*v4};
    std::string copy(text);
    Ipv6 v6;
    if (inet_pton(AF_INET6, copy.c_str(), v6.bytes.data()) == 1) return IpAddress{v6};
    return fail("invalid IP address syntax");
}

std::string ip_text(const IpAddress& ip) {
    return std::visit([](const auto& a) { return a.text(); }, ip);
}

namespace {

bool host_bits_zero(const IpAddress& ip, unsigned prefix) {
    if (const auto* v4 = std::get_if<Ipv4>(&ip)) {
        std::uint32_t mask = prefix == 0 ? 0 : ~std::uint32_t{0} << (32 - prefix);
        return (v4->value & ~mask) == 0;
    }
    const auto& bytes = std::get<Ipv6>(ip).bytes;
    for (unsigned bit = prefix; bit < 128; ++bit) {
        if (bytes[bit / 8] & (0x80 >> (bit % 8))) return false;
    }
    return true;
}

}  // namespace

std::string BypassCidr::text() const {
    unsigned full = is_v4() ? 32 : 128;
    return prefix == full ? ip_text(address) : prefix_text();
}

std::string BypassCidr::prefix_text() const { return ip_text(address) + "/" + std::to_string(prefix); }

Result<BypassCidr> BypassCidr::parse(std::string_view text) {
    auto slash = text.find('/');
    auto ip = parse_ip(text.substr(0, slash));
    if (!ip) return fail("invalid network address");
    unsigned full = std::holds_alternative<Ipv4>(*ip) ? 32 : 128;
    unsigned prefix = full;
    if (slash != std::string_view::npos) {
        auto digits = text.substr(slash + 1);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), prefix);
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || prefix > full) {
            return fail("invalid prefix length");
        }
    }
    if (!host_bits_zero(*ip, prefix)) return fail("host bits set");
    return BypassCidr{*ip, static_cast<std::uint8_t>(prefix)};
}

bool usable_gateway(Ipv4 ip) {
    if (ip.value == 0 || ip.value == 0xFFFFFFFFu) return false;
    if (ip.octet(0) == 127) return false;
    if (ip.octet(0) >= 224 && ip.octet(0) <= 239) return false;
    return !(ip.octet(0) == 169 && ip.octet(1) == 254);
}

bool usable_local(Ipv4 ip) { return usable_gateway(ip); }

std::string SocketAddress::text() const {
    if (std::holds_alternative<Ipv4>(ip)) return ip_text(ip) + ":" + std::to_string(port);
    return "[" + ip_text(ip) + "]:" + std::to_string(port);
}

bool SocketAddress::loopback() const {
    if (const auto* v4 = std::get_if<Ipv4>(&ip)) return v4->octet(0) == 127;
    Ipv6 one;
    one.bytes[15] = 1;
    return std::get<Ipv6>(ip) == one;
}

}  // namespace ottun
