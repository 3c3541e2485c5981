// IPv4 packets as the tunnel carries them: header fields, the TCP/UDP ports, checksums and address rewrites.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net_types.hpp"

namespace ottun::engine {

inline constexpr std::uint8_t kTcp = 6;
inline constexpr std::uint8_t kUdp = 17;
inline constexpr std::uint8_t kTcpSyn = 0x02;
inline constexpr std::uint8_t kTcpAck = 0x10;

struct Ipv4View {
    std::size_t header_len = 0;
    std::size_t total_len = 0;
    std::uint8_t protocol = 0;
    Ipv4 src;
    Ipv4 dst;
    bool fragment = false;
    std::uint16_t src_port = 0;  // TCP and UDP only
    std::uint16_t dst_port = 0;
    std::uint8_t tcp_flags = 0;
};

// Reads the header of a whole IPv4 packet with its TCP or UDP ports; none for anything malformed.
std::optional<Ipv4View> parse_ipv4(std::span<const std::uint8_t> packet);

// Rewrites the addresses and ports of a TCP or UDP packet in place and recomputes both checksums.
void rewrite(std::span<std::uint8_t> packet, const Ipv4View& view, Ipv4 src, std::uint16_t sport, Ipv4 dst,
             std::uint16_t dport);

// The same rewrite with both checksums updated for the changed words only (the packet's own checksums must
// be right, as the kernel's and lwIP's are); for the data path.
void rewrite_incremental(std::span<std::uint8_t> packet, const Ipv4View& view, Ipv4 src, std::uint16_t sport, Ipv4 dst,
                         std::uint16_t dport);

// Raises the maximum-segment-size option of a TCP SYN to `mss` (checksums recomputed); false without one.
bool raise_mss(std::span<std::uint8_t> packet, const Ipv4View& view, std::uint16_t mss);

// A whole IPv4/UDP packet carrying `payload`.
std::vector<std::uint8_t> build_udp(Ipv4 src, std::uint16_t sport, Ipv4 dst, std::uint16_t dport,
                                    std::span<const std::uint8_t> payload);

std::uint16_t internet_checksum(std::span<const std::uint8_t> data, std::uint32_t initial = 0);

}  // namespace ottun::engine
