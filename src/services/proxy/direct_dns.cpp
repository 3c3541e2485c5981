#include "services/proxy/direct_dns.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>

#include "core/io_error.hpp"
#include "core/text.hpp"
#include "services/proxy/happy_eyeballs.hpp"

namespace orv {

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;

constexpr std::size_t kReplyBuffer = 1500;
constexpr std::size_t kTriedAddresses = 3;

std::atomic<std::uint16_t> g_dns_id{1};

std::string endpoint_text(const udp::endpoint& ep) { return fmt::format("{}:{}", ep.address().to_string(), ep.port()); }

std::uint16_t be16(std::span<const std::uint8_t> b, std::size_t at) {
    return static_cast<std::uint16_t>((b[at] << 8) | b[at + 1]);
}

// Moves `pos` past the name that starts there (compression pointers end a name and are not followed).
Status skip_name(std::span<const std::uint8_t> msg, std::size_t& pos) {
    for (;;) {
        if (pos >= msg.size()) return fail("dns name truncated");
        const std::uint8_t len = msg[pos];
        if (len >= 192) {
            if (pos > msg.size() - 2) return fail("dns response truncated");
            pos += 2;
            return {};
        }
        if (len == 0) {
            pos += 1;
            return {};
        }
        if (std::size_t(len) + 1 > msg.size() - pos) return fail("dns response truncated");
        pos += std::size_t(len) + 1;
    }
}

// Advances `pos` by `n` bytes that must lie inside the message.
Status need(std::span<const std::uint8_t> msg, std::size_t pos, std::size_t n) {
    if (n > msg.size() || pos > msg.size() - n) return fail("dns response truncated");
    return {};
}

using Exchanged = std::pair<udp::socket, std::pair<boost::system::error_code, std::size_t>>;

rt::Task<Exchanged> receive_one(udp::socket s, std::shared_ptr<std::array<std::uint8_t, kReplyBuffer>> buf) {
    auto [ec, n] = co_await s.async_receive(asio::buffer(*buf), asio::as_tuple(asio::use_awaitable));
    co_return Exchanged(std::move(s), std::pair(ec, n));
}

// A UDP socket bound to the uplink and connected to `server` (replies from any other sender never arrive).
Result<udp::socket> query_socket(DirectPathContext& ctx, const asio::any_io_executor& ex, const udp::endpoint& server) {
    int raw = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    if (raw < 0) return fail("udp socket: " + last_os_error());
    struct Guard {
        int fd;
        ~Guard() {
            if (fd >= 0) ::close(fd);
        }
    } guard{raw};
    if (auto bound = vpn_direct::bind_to_interface(*ctx.uplink, raw); !bound) return fail("udp bind: " + bound.error());
    int flags = ::fcntl(raw, F_GETFL);
    if (flags < 0 || ::fcntl(raw, F_SETFL, flags | O_NONBLOCK) != 0) return fail("udp nonblocking: " + last_os_error());
    udp::socket s(ex);
    boost::system::error_code ec;
    if (s.assign(udp::v4(), raw, ec); ec) return fail("udp register: " + io_error_text(ec));
    guard.fd = -1;
    if (s.connect(server, ec); ec)
        return fail(fmt::format("dns send to {}: {}", endpoint_text(server), io_error_text(ec)));
    return s;
}

// One question to one server: its A answers, or this server's failure text.
rt::Task<Result<DnsAnswer>> ask(DirectPathContext& ctx, const udp::endpoint& server, const std::string& name) {
    const auto id = vpn_direct::next_dns_id();
    auto query = vpn_direct::build_dns_query(id, name);
    if (!query) co_return fail(query.error());
    auto sock = query_socket(ctx, co_await asio::this_coro::executor, server);
    if (!sock) co_return fail(sock.error());
    auto [sec, sent] = co_await sock->async_send(asio::buffer(*query), asio::as_tuple(asio::use_awaitable));
    if (sec) co_return fail(fmt::format("dns send to {}: {}", endpoint_text(server), io_error_text(sec)));
    auto buf = std::make_shared<std::array<std::uint8_t, kReplyBuffer>>();
    auto got = co_await rt::with_timeout(ctx.timings.query_limit, receive_one(std::move(*sock), buf));
    if (!got) co_return fail(fmt::format("dns query to {} timed out", endpoint_text(server)));
    const auto [rec, n] = got->second;
    if (rec) co_return fail(fmt::format("dns recv from {}: {}", endpoint_text(server), io_error_text(rec)));
    auto answer = vpn_direct::parse_dns_response(std::span<const std::uint8_t>(buf->data(), n), id);
    if (!answer) co_return fail(answer.error());
    if (answer->addresses.empty())
        co_return fail(fmt::format("{} returned no A records for {}", endpoint_text(server), name));
    co_return answer;
}

// Forgets every answer learned on another uplink; the lock is held by the caller.
void follow_uplink(DnsCache& cache, const PhysicalUplink& uplink) {
    if (cache.snapshot == uplink) return;
    cache.entries.clear();
    cache.snapshot = uplink;
}

// One bound connect of a DIRECT dial's race.
rt::Task<happy_eyeballs::Attempted> bound_attempt(UplinkHolderPtr holder, tcp::endpoint to,
                                                  std::chrono::milliseconds limit) {
    auto s = co_await vpn_direct::connect_bound_tcp(std::move(holder), to.address().to_v4(), to.port(), limit);
    if (!s) co_return std::unexpected(happy_eyeballs::AttemptFailure{std::move(s.error()), false});
    co_return happy_eyeballs::Attempted(std::move(*s));
}

void store(DirectPathContext& ctx, const std::string& key, const PhysicalUplink& seen, const DnsAnswer& answer) {
    std::lock_guard lock(ctx.cache_lock);
    if (!(ctx.cache.snapshot == seen) || !(vpn_direct::current_uplink(*ctx.uplink) == seen)) return;
    if (ctx.cache.entries.size() >= kDnsCacheLimit) ctx.cache.entries.clear();
    ctx.cache.entries[key] =
        DnsCacheEntry{answer.addresses, std::chrono::steady_clock::now() + vpn_direct::cache_ttl(answer.ttl)};
}

}  // namespace

namespace vpn_direct {

std::vector<udp::endpoint> dns_servers_for(const PhysicalUplink& uplink) {
    std::vector<udp::endpoint> out;
    for (const auto& a : uplink.dns_servers) out.emplace_back(a, 53);
    for (const char* fallback : {"223.5.5.5", "8.8.8.8"}) {
        udp::endpoint ep(asio::ip::make_address_v4(fallback), 53);
        if (std::find(out.begin(), out.end(), ep) == out.end()) out.push_back(ep);
    }
    return out;
}

Result<std::vector<std::uint8_t>> build_dns_query(std::uint16_t id, std::string_view name) {
    while (name.ends_with('.')) name.remove_suffix(1);
    if (name.empty() || name.size() > 253) return fail(fmt::format("invalid DNS name '{}'", name));
    std::vector<std::uint8_t> out{static_cast<std::uint8_t>(id >> 8),
                                  static_cast<std::uint8_t>(id & 0xff),
                                  0x01,
                                  0x00,
                                  0x00,
                                  0x01,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0,
                                  0};
    std::size_t start = 0;
    for (;;) {
        auto dot = name.find('.', start);
        auto label = name.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start);
        if (label.empty() || label.size() > 63) return fail(fmt::format("invalid DNS label in '{}'", name));
        out.push_back(static_cast<std::uint8_t>(label.size()));
        out.insert(out.end(), label.begin(), label.end());
        if (dot == std::string_view::npos) break;
        start = dot + 1;
    }
    out.insert(out.end(), {0x00, 0x00, 0x01, 0x00, 0x01});
    return out;
}

Result<DnsAnswer> parse_dns_response(std::span<const std::uint8_t> msg, std::uint16_t id) {
    if (msg.size() < 12) return fail("dns response too short");
    if (be16(msg, 0) != id) return fail("dns response id mismatch");
    if (!(msg[2] & 0x80)) return fail("dns response missing QR bit");
    if (const int rcode = msg[3] & 0x0f; rcode != 0) return fail(fmt::format("dns rcode {}", rcode));
    std::size_t pos = 12;
    for (std::uint16_t q = be16(msg, 4); q > 0; --q) {
        if (auto st = skip_name(msg, pos); !st) return fail(st.error());
        if (auto st = need(msg, pos, 4); !st) return fail(st.error());
        pos += 4;
    }
    DnsAnswer out;
    std::optional<std::uint32_t> min_ttl;
    for (std::uint16_t a = be16(msg, 6); a > 0; --a) {
        if (auto st = skip_name(msg, pos); !st) return fail(st.error());
        if (auto st = need(msg, pos, 10); !st) return fail(st.error());
        const auto type = be16(msg, pos);
        const auto cls = be16(msg, pos + 2);
        const std::uint32_t ttl = (std::uint32_t(msg[pos + 4]) << 24) | (std::uint32_t(msg[pos + 5]) << 16) |
                                  (std::uint32_t(msg[pos + 6]) << 8) | msg[pos + 7];
        const auto len = be16(msg, pos + 8);
        pos += 10;
        if (auto st = need(msg, pos, len); !st) return fail(st.error());
        if (type == 1 && cls == 1 && len == 4) {
            out.addresses.emplace_back(Ipv4Address::bytes_type{msg[pos], msg[pos + 1], msg[pos + 2], msg[pos + 3]});
            min_ttl = std::min(min_ttl.value_or(ttl), ttl);
        }
        pos += len;
    }
    out.ttl = min_ttl.value_or(0);
    return out;
}

std::chrono::seconds cache_ttl(std::uint32_t ttl) {
    return std::chrono::seconds(std::clamp<std::uint32_t>(ttl, 10, 600));
}

std::uint16_t next_dns_id() { return g_dns_id.fetch_add(1); }

rt::Task<Result<std::vector<Ipv4Address>>> resolve_direct(std::shared_ptr<DirectPathContext> ctx, std::string name) {
    const auto key = text::ascii_lower(name);
    const auto uplink = current_uplink(*ctx->uplink);
    {
        std::lock_guard lock(ctx->cache_lock);
        follow_uplink(ctx->cache, uplink);
        auto it = ctx->cache.entries.find(key);
        if (it != ctx->cache.entries.end() && it->second.expiry > std::chrono::steady_clock::now())
            co_return it->second.addresses;
    }
    std::string last;
    for (const auto& server : dns_servers_for(uplink)) {
        auto answer = co_await ask(*ctx, server, name);
        if (!answer) {
            last = answer.error();
            continue;
        }
        store(*ctx, key, uplink, *answer);
        co_return std::move(answer->addresses);
    }
    co_return fail(fmt::format("direct DNS resolution of {} failed: {}", name, last));
}

rt::Task<Result<tcp::socket>> dial_direct_bound(std::shared_ptr<DirectPathContext> ctx, std::string host,
                                                std::uint16_t port) {
    const std::string trimmed(text::trim(host));
    boost::system::error_code ec;
    if (auto v4 = asio::ip::make_address_v4(trimmed, ec); !ec)
        co_return co_await connect_bound_tcp(ctx->uplink, v4, port, ctx->timings.connect_limit);
    if (asio::ip::make_address_v6(trimmed, ec); !ec)
        co_return fail(std::string("direct rule matched an IPv6 literal, which TUN mode does not route"));
    auto addresses = co_await resolve_direct(ctx, trimmed);
    if (!addresses) co_return fail(addresses.error());
    // The first three addresses raced, each with the bound connect's own limit.
    std::vector<tcp::endpoint> order;
    for (std::size_t i = 0; i < std::min(addresses->size(), kTriedAddresses); ++i)
        order.emplace_back((*addresses)[i], port);
    happy_eyeballs::Attempt attempt = [holder = ctx->uplink, limit = ctx->timings.connect_limit](tcp::endpoint to) {
        return bound_attempt(holder, to, limit);
    };
    auto won = co_await happy_eyeballs::race(std::move(order), std::move(attempt));
    if (!won) co_return fail(fmt::format("direct dial of {}:{} failed: {}", trimmed, port, won.error().text));
    co_return std::move(*won);
}

}  // namespace vpn_direct
}  // namespace orv
