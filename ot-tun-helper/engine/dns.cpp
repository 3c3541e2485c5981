#include "engine/dns.hpp"

namespace ottun::engine {
namespace {

std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>(p[0] << 8 | p[1]); }
void push16(std::vector<std::uint8_t>& out, std::uint16_t v) {
    out.push_back(static_cast<std::uint8_t>(v >> 8));
    out.push_back(static_cast<std::uint8_t>(v));
}

}  // namespace

std::optional<DnsQuestion> parse_dns_query(std::span<const std::uint8_t> m) {
    if (m.size() < 12) return std::nullopt;
    DnsQuestion q;
    q.id = be16(&m[0]);
    q.flags = be16(&m[2]);
    if ((q.flags & 0x8000) || be16(&m[4]) != 1) return std::nullopt;
    std::size_t i = 12;
    for (;;) {
        if (i >= m.size()) return std::nullopt;
        std::size_t len = m[i++];
        if (len == 0) break;
        if (len > 63 || i + len > m.size() || q.name.size() + len + 1 > 253) return std::nullopt;
        if (!q.name.empty()) q.name.push_back('.');
        for (std::size_t k = 0; k < len; ++k) {
            char c = static_cast<char>(m[i + k]);
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
            q.name.push_back(c);
        }
        i += len;
    }
    if (i + 4 > m.size()) return std::nullopt;
    q.type = be16(&m[i]);
    q.klass = be16(&m[i + 2]);
    q.question_end = i + 4;
    return q;
}

std::vector<std::uint8_t> build_dns_answer(std::span<const std::uint8_t> query, const DnsQuestion& q,
                                           std::optional<Ipv4> address, std::uint32_t ttl) {
    std::vector<std::uint8_t> out;
    push16(out, q.id);
    // A response, the query's opcode and recursion-desired bit, recursion available, no error.
    push16(out, static_cast<std::uint16_t>(0x8000 | (q.flags & 0x7900) | 0x0080));
    push16(out, 1);
    push16(out, address ? 1 : 0);
    push16(out, 0);
    push16(out, 0);
    out.insert(out.end(), query.begin() + 12, query.begin() + static_cast<std::ptrdiff_t>(q.question_end));
    if (address) {
        push16(out, 0xC00C);
        push16(out, kTypeA);
        push16(out, 1);
        push16(out, static_cast<std::uint16_t>(ttl >> 16));
        push16(out, static_cast<std::uint16_t>(ttl));
        push16(out, 4);
        for (int k = 0; k < 4; ++k) out.push_back(address->octet(k));
    }
    return out;
}

Ipv4 VirtualPool::address_for(const std::string& name) {
    if (auto it = by_name_.find(name); it != by_name_.end()) return it->second;
    Ipv4 ip{kNetwork.value + next_};
    next_ = next_ + 1 >= kSize ? 2 : next_ + 1;
    if (auto old = by_ip_.find(ip.value); old != by_ip_.end()) {
        by_name_.erase(old->second);
        by_ip_.erase(old);
    }
    by_name_.emplace(name, ip);
    by_ip_.emplace(ip.value, name);
    return ip;
}

std::optional<std::string> VirtualPool::name_of(Ipv4 ip) const {
    auto it = by_ip_.find(ip.value);
    if (it == by_ip_.end()) return std::nullopt;
    return it->second;
}

}  // namespace ottun::engine
