#include "engine/packet.hpp"

namespace ottun::engine {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
std::uint32_t be32(const std::uint8_t* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}
void put16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v >> 8);
    p[1] = static_cast<std::uint8_t>(v);
}
void put32(std::uint8_t* p, std::uint32_t v) {
    put16(p, static_cast<std::uint16_t>(v >> 16));
    put16(p + 2, static_cast<std::uint16_t>(v));
}

std::uint32_t sum_words(std::span<const std::uint8_t> data, std::uint32_t sum) {
    std::size_t i = 0;
    for (; i + 1 < data.size(); i += 2) sum += be16(&data[i]);
    if (i < data.size()) sum += std::uint32_t{data[i]} << 8;
    return sum;
}

std::uint16_t fold(std::uint32_t sum) {
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

void transport_checksum(std::span<std::uint8_t> packet, std::size_t header_len, std::uint8_t protocol) {
    auto segment = packet.subspan(header_len);
    std::size_t offset = protocol == kTcp ? 16 : 6;
    put16(&segment[offset], 0);
    std::uint32_t pseudo = 0;
    pseudo = sum_words(packet.subspan(12, 8), pseudo);
    pseudo += protocol;
    pseudo += static_cast<std::uint32_t>(segment.size());
    std::uint16_t c = fold(sum_words(segment, pseudo));
    if (protocol == kUdp && c == 0) c = 0xFFFF;
    put16(&segment[offset], c);
}

void header_checksum(std::span<std::uint8_t> packet, std::size_t header_len) {
    put16(&packet[10], 0);
    put16(&packet[10], internet_checksum(packet.subspan(0, header_len)));
}

}  // namespace

std::uint16_t internet_checksum(std::span<const std::uint8_t> data, std::uint32_t initial) {
    return fold(sum_words(data, initial));
}

std::optional<Ipv4View> parse_ipv4(std::span<const std::uint8_t> p) {
    if (p.size() < 20 || (p[0] >> 4) != 4) return std::nullopt;
    Ipv4View v;
    v.header_len = std::size_t{p[0] & 0x0Fu} * 4;
    v.total_len = be16(&p[2]);
    if (v.header_len < 20 || v.total_len < v.header_len || v.total_len > p.size()) return std::nullopt;
    v.protocol = p[9];
    v.src = Ipv4{be32(&p[12])};
    v.dst = Ipv4{be32(&p[16])};
    std::uint16_t frag = be16(&p[6]);
    v.fragment = (frag & 0x2000) != 0 || (frag & 0x1FFF) != 0;
    if (v.fragment || (v.protocol != kTcp && v.protocol != kUdp)) return v;
    std::size_t need = v.protocol == kTcp ? 20 : 8;
    if (v.total_len - v.header_len < need) return std::nullopt;
    const auto* t = &p[v.header_len];
    v.src_port = be16(t);
    v.dst_port = be16(t + 2);
    if (v.protocol == kTcp) v.tcp_flags = t[13];
    return v;
}

void rewrite(std::span<std::uint8_t> packet, const Ipv4View& view, Ipv4 src, std::uint16_t sport, Ipv4 dst,
             std::uint16_t dport) {
    auto p = packet.subspan(0, view.total_len);
    put32(&p[12], src.value);
    put32(&p[16], dst.value);
    put16(&p[view.header_len], sport);
    put16(&p[view.header_len + 2], dport);
    header_checksum(p, view.header_len);
    transport_checksum(p, view.header_len, view.protocol);
}

namespace {

// RFC 1624: the checksum after one 16-bit word changed from `old_word` to `new_word`.
std::uint16_t adjust(std::uint16_t checksum, std::uint16_t old_word, std::uint16_t new_word) {
    std::uint32_t sum = static_cast<std::uint16_t>(~checksum);
    sum += static_cast<std::uint16_t>(~old_word);
    sum += new_word;
    while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
    return static_cast<std::uint16_t>(~sum);
}

}  // namespace

void rewrite_incremental(std::span<std::uint8_t> packet, const Ipv4View& view, Ipv4 src, std::uint16_t sport, Ipv4 dst,
                         std::uint16_t dport) {
    auto* ip = packet.data();
    auto* t = ip + view.header_len;
    std::size_t at = view.protocol == kTcp ? 16 : 6;
    std::uint16_t ip_sum = be16(ip + 10);
    std::uint16_t t_sum = be16(t + at);
    bool udp_unset = view.protocol == kUdp && t_sum == 0;
    auto change = [&](std::uint8_t* where, std::uint16_t value, bool in_ip_header) {
        std::uint16_t old_word = be16(where);
        if (in_ip_header) ip_sum = adjust(ip_sum, old_word, value);
        t_sum = adjust(t_sum, old_word, value);
        put16(where, value);
    };
    change(ip + 12, static_cast<std::uint16_t>(src.value >> 16), true);
    change(ip + 14, static_cast<std::uint16_t>(src.value), true);
    change(ip + 16, static_cast<std::uint16_t>(dst.value >> 16), true);
    change(ip + 18, static_cast<std::uint16_t>(dst.value), true);
    change(t, sport, false);
    change(t + 2, dport, false);
    put16(ip + 10, ip_sum);
    if (udp_unset) return;
    if (view.protocol == kUdp && t_sum == 0) t_sum = 0xFFFF;
    put16(t + at, t_sum);
}

bool raise_mss(std::span<std::uint8_t> packet, const Ipv4View& view, std::uint16_t mss) {
    if (view.protocol != kTcp || !(view.tcp_flags & kTcpSyn)) return false;
    auto* t = packet.data() + view.header_len;
    std::size_t header = std::size_t{static_cast<std::uint8_t>(t[12] >> 4)} * 4;
    if (header < 20 || view.header_len + header > view.total_len) return false;
    for (std::size_t i = 20; i + 1 < header;) {
        std::uint8_t kind = t[i];
        if (kind == 0) break;
        if (kind == 1) {
            ++i;
            continue;
        }
        std::uint8_t len = t[i + 1];
        if (len < 2 || i + len > header) break;
        if (kind == 2 && len == 4) {
            if (be16(t + i + 2) >= mss) return false;
            put16(t + i + 2, mss);
            transport_checksum(packet.subspan(0, view.total_len), view.header_len, kTcp);
            return true;
        }
        i += len;
    }
    return false;
}

std::vector<std::uint8_t> build_udp(Ipv4 src, std::uint16_t sport, Ipv4 dst, std::uint16_t dport,
                                    std::span<const std::uint8_t> payload) {
    std::vector<std::uint8_t> p(28 + payload.size());
    p[0] = 0x45;
    put16(&p[2], static_cast<std::uint16_t>(p.size()));
    put16(&p[6], 0x4000);
    p[8] = 64;
    p[9] = kUdp;
    put32(&p[12], src.value);
    put32(&p[16], dst.value);
    put16(&p[20], sport);
    put16(&p[22], dport);
    put16(&p[24], static_cast<std::uint16_t>(8 + payload.size()));
    std::copy(payload.begin(), payload.end(), p.begin() + 28);
    header_checksum(p, 20);
    transport_checksum(p, 20, kUdp);
    return p;
}

}  // namespace ottun::engine
