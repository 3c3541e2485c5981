// DNS for the tunnel: the query reader, the answers of the virtual pool, and the pool of fake addresses that
// stand for names until a connection to one of them is handed to the exit by name.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "net_types.hpp"

namespace ottun::engine {

struct DnsQuestion {
    std::uint16_t id = 0;
    std::uint16_t flags = 0;
    std::string name;  // lower case, without the final dot
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    std::size_t question_end = 0;  // offset just past the question
};

inline constexpr std::uint16_t kTypeA = 1;

// One query with exactly one question; none for anything else.
std::optional<DnsQuestion> parse_dns_query(std::span<const std::uint8_t> message);
// The answer to `q`: one A record for `address`, or an empty answer (NOERROR) without one.
std::vector<std::uint8_t> build_dns_answer(std::span<const std::uint8_t> query, const DnsQuestion& q,
                                           std::optional<Ipv4> address, std::uint32_t ttl);

// 198.18.0.0/15 less the first two addresses (the network and the resolver address the tunnel announces).
class VirtualPool {
public:
    static constexpr Ipv4 kNetwork{0xC6120000};   // 198.18.0.0
    static constexpr Ipv4 kResolver{0xC6120001};  // 198.18.0.1
    static constexpr std::uint32_t kSize = 1u << 17;

    static bool contains(Ipv4 ip) { return (ip.value & 0xFFFE0000u) == kNetwork.value; }
    // The address of `name`, the same for as long as the pool keeps the name; the oldest name is forgotten
    // when the pool is full.
    Ipv4 address_for(const std::string& name);
    std::optional<std::string> name_of(Ipv4 ip) const;

private:
    std::map<std::string, Ipv4> by_name_;
    std::map<std::uint32_t, std::string> by_ip_;
    std::uint32_t next_ = 2;
};

}  // namespace ottun::engine
