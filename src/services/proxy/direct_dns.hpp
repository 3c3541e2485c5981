// The DIRECT path of a tun-mode session: names are resolved by this program over the physical uplink (UDP to
// the uplink's resolvers, then two public ones) with a small cache that forgets everything when the uplink
// changes, and the connection is dialled from a socket bound to the uplink.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>

#include <chrono>
#include <cstdint>
#include <mutex>
#include <span>
#include <string>
#include <unordered_map>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "services/proxy/physical_uplink.hpp"

namespace orv {

struct DnsCacheEntry {
    std::vector<Ipv4Address> addresses;
    std::chrono::steady_clock::time_point expiry;
};

struct DnsCache {
    PhysicalUplink snapshot;
    std::unordered_map<std::string, DnsCacheEntry> entries;
};

// The limits of the DIRECT path; tests shorten them.
struct DirectPathTimings {
    std::chrono::milliseconds query_limit{2'500};
    std::chrono::milliseconds connect_limit = kBoundConnectLimit;
};

struct DirectPathContext {
    explicit DirectPathContext(UplinkHolderPtr holder, DirectPathTimings t = {})
        : uplink(std::move(holder)), timings(t) {
        cache.snapshot = vpn_direct::current_uplink(*uplink);
    }
    UplinkHolderPtr uplink;
    DirectPathTimings timings;
    std::mutex cache_lock;
    DnsCache cache;  // under `cache_lock`
};

struct DnsAnswer {
    std::vector<Ipv4Address> addresses;
    std::uint32_t ttl = 0;
};

inline constexpr std::size_t kDnsCacheLimit = 4096;

namespace vpn_direct {

// The uplink's resolvers on port 53, then 223.5.5.5 and 8.8.8.8 unless already named.
std::vector<boost::asio::ip::udp::endpoint> dns_servers_for(const PhysicalUplink& uplink);
// One A question for `name` (trailing dots removed): "invalid DNS name '{}'", "invalid DNS label in '{}'".
Result<std::vector<std::uint8_t>> build_dns_query(std::uint16_t id, std::string_view name);
// The A answers of a reply to query `id` and their smallest TTL (0 without any).
Result<DnsAnswer> parse_dns_response(std::span<const std::uint8_t> bytes, std::uint16_t id);
// How long an answer is kept: its TTL within 10 to 600 seconds.
std::chrono::seconds cache_ttl(std::uint32_t ttl);
// The next transaction id of the process.
std::uint16_t next_dns_id();

rt::Task<Result<std::vector<Ipv4Address>>> resolve_direct(std::shared_ptr<DirectPathContext> ctx, std::string name);
// A DIRECT target in tun mode: an IPv4 literal is dialled as is, an IPv6 literal refused, a name resolved and
// its first three addresses tried.
rt::Task<Result<boost::asio::ip::tcp::socket>> dial_direct_bound(std::shared_ptr<DirectPathContext> ctx,
                                                                 std::string host, std::uint16_t port);

}  // namespace vpn_direct
}  // namespace orv
