#include "services/proxy/vpn_direct.hpp"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/steady_timer.hpp>

#include <cerrno>
#include <charconv>

#include "core/io_error.hpp"
#include "core/text.hpp"
#include "filelog/log.hpp"
#include "services/proxy/happy_eyeballs.hpp"
#include "services/proxy/proxy_egress.hpp"
#include "services/proxy/relay_gate.hpp"

namespace orv {

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Opened = std::expected<tcp::socket, RelayFailure>;
using Relayed = std::expected<Upstream, RelayFailure>;

// A dialling relay's descriptors (its client's socket, the watch on it and its race's attempts) fit the gate's
// count of a relay's.
static_assert(2 + happy_eyeballs::kAttemptsAtOnce <= proxy_server::kDescriptorsPerRelay);

std::unexpected<RelayFailure> loopback_refused(const std::string& host, std::uint16_t port) {
    return std::unexpected(RelayFailure{
        fmt::format("target {}:{} is a loopback address, refused for a client on another host", host, port), true});
}

std::unexpected<RelayFailure> connect_failed(const std::string& host, std::uint16_t port, const std::string& why) {
    return std::unexpected(RelayFailure{fmt::format("direct connect to {}:{} failed: {}", host, port, why), false});
}

asio::ip::address unmapped(const asio::ip::address& a) {
    if (a.is_v6() && a.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6());
    return a;
}

// True when `a` is one of the addresses of this machine's interfaces.
bool is_interface_address(const asio::ip::address& a) {
    ifaddrs* list = nullptr;
    if (::getifaddrs(&list) != 0) return false;
    bool found = false;
    for (const ifaddrs* i = list; i != nullptr && !found; i = i->ifa_next) {
        if (i->ifa_addr == nullptr) continue;
        if (i->ifa_addr->sa_family == AF_INET && a.is_v4()) {
            const auto* in = reinterpret_cast<const sockaddr_in*>(i->ifa_addr);
            found = asio::ip::address_v4(ntohl(in->sin_addr.s_addr)) == a.to_v4();
        } else if (i->ifa_addr->sa_family == AF_INET6 && a.is_v6()) {
            const auto* in6 = reinterpret_cast<const sockaddr_in6*>(i->ifa_addr);
            asio::ip::address_v6::bytes_type bytes{};
            std::copy(std::begin(in6->sin6_addr.s6_addr), std::end(in6->sin6_addr.s6_addr), bytes.begin());
            found = asio::ip::address_v6(bytes) == a.to_v6();
        }
    }
    ::freeifaddrs(list);
    return found;
}
}  // namespace

bool vpn_direct::reaches_listener(const tcp::socket& upstream, const tcp::endpoint& listening) {
    boost::system::error_code ec;
    const auto remote = upstream.remote_endpoint(ec);
    if (ec || remote.port() != listening.port()) return false;
    const auto to = unmapped(remote.address());
    const auto bound = unmapped(listening.address());
    if (!bound.is_unspecified()) return to == bound;
    // A listener on all addresses: the connection reached this machine. A connection to one of its own
    // addresses leaves from that address (or, in 127.0.0.0/8, from 127.0.0.1).
    if (is_loopback_target(to)) return true;
    const auto local = upstream.local_endpoint(ec);
    if (!ec && unmapped(local.address()) == to) return true;
    return is_interface_address(to);
}

bool vpn_direct::is_loopback_target(const asio::ip::address& a) {
    if (a.is_v4()) {
        auto first = a.to_v4().to_bytes()[0];
        return first == 127 || first == 0;
    }
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return is_loopback_target(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    return v6.is_loopback() || v6.is_unspecified();
}

namespace {

// One part of an inet_aton number: decimal, octal after a leading 0, hexadecimal after 0x.
std::optional<std::uint64_t> aton_part(std::string_view part) {
    int base = 10;
    if (part.size() >= 2 && part[0] == '0' && (part[1] == 'x' || part[1] == 'X')) {
        base = 16;
        part.remove_prefix(2);
        // "0x" alone is 0 to inet_aton.
        if (part.empty()) return 0;
    } else if (part.size() >= 2 && part[0] == '0') {
        base = 8;
        part.remove_prefix(1);
    }
    if (part.empty()) return std::nullopt;
    std::uint64_t value = 0;
    auto [ptr, ec] = std::from_chars(part.data(), part.data() + part.size(), value, base);
    if (ec != std::errc() || ptr != part.data() + part.size()) return std::nullopt;
    return value;
}

// The address inet_aton makes of `text` ("a", "a.b", "a.b.c", "a.b.c.d"; the last part fills the bytes left).
std::optional<asio::ip::address_v4> aton(std::string_view text) {
    std::uint64_t parts[4] = {};
    std::size_t n = 0;
    for (;;) {
        auto dot = text.find('.');
        if (n == 4) return std::nullopt;
        auto part = aton_part(text.substr(0, dot));
        if (!part) return std::nullopt;
        parts[n++] = *part;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    std::uint64_t value = 0;
    for (std::size_t i = 0; i + 1 < n; ++i) {
        if (parts[i] > 0xFF) return std::nullopt;
        value |= parts[i] << (8 * (3 - i));
    }
    const std::uint64_t last_max = n == 1 ? 0xFFFFFFFFu : (std::uint64_t(1) << (8 * (5 - n))) - 1;
    if (parts[n - 1] > last_max) return std::nullopt;
    value |= parts[n - 1];
    return asio::ip::address_v4(static_cast<std::uint32_t>(value));
}

bool is_localhost_name(std::string_view name) {
    constexpr std::string_view kSuffix = ".localhost";
    if (name == "localhost" || (name.size() > kSuffix.size() && name.ends_with(kSuffix))) return true;
    for (std::string_view alias : {"localhost.localdomain", "localhost4", "localhost4.localdomain4", "localhost6",
                                   "localhost6.localdomain6", "ip6-localhost", "ip6-loopback"})
        if (name == alias) return true;
    return false;
}

}  // namespace

bool vpn_direct::names_loopback(std::string_view host) {
    // A resolver written in C sees the text up to its first NUL.
    host = host.substr(0, host.find('\0'));
    std::string name = text::ascii_lower(text::trim(host));
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    while (!name.empty() && name.back() == '.') name.pop_back();
    if (name.empty() || is_localhost_name(name)) return true;
    if (name.find(':') != std::string::npos) {
        // IPv6, with or without a zone.
        boost::system::error_code ec;
        auto v6 = asio::ip::make_address_v6(name.substr(0, name.find('%')), ec);
        return !ec && is_loopback_target(v6);
    }
    // inet_aton stops at white space and ignores what follows it.
    auto v4 = aton(std::string_view(name).substr(0, name.find_first_of(" \t\n\v\f\r")));
    return v4 && is_loopback_target(*v4);
}

rt::Task<Opened> proxy_egress::connect_direct(std::string host, std::uint16_t port, bool allow_loopback,
                                              LookupOrigin names, std::chrono::milliseconds limit) {
    const auto lookups = names.lookups ? names.lookups : NameLookups::process();
    auto results = co_await lookups->resolve(host, port, names.client);
    if (!results) co_return connect_failed(host, port, results.error());
    std::vector<tcp::endpoint> allowed;
    for (const auto& ep : *results)
        if (allow_loopback || !vpn_direct::is_loopback_target(ep.address())) allowed.push_back(ep);
    if (allowed.empty() && !results->empty()) co_return loopback_refused(host, port);
    // The name's addresses raced, each under the limit counted from its own start.
    happy_eyeballs::Attempt attempt = [limit](tcp::endpoint to) { return happy_eyeballs::connect_within(to, limit); };
    auto won = co_await happy_eyeballs::race(happy_eyeballs::interleaved(allowed), std::move(attempt));
    if (!won && won.error().timed_out) {
        const auto after = won.error().whole_race ? happy_eyeballs::kWholeRace : limit;
        co_return std::unexpected(
            RelayFailure{fmt::format("direct connect to {}:{} timed out after {}s", host, port,
                                     std::chrono::duration_cast<std::chrono::seconds>(after).count()),
                         false, true});
    }
    if (!won) co_return connect_failed(host, port, won.error().text);
    boost::system::error_code ignored;
    won->set_option(tcp::no_delay(true), ignored);
    co_return Opened(std::move(*won));
}

std::string_view vpn_direct::refusal_name(std::uint32_t code) {
    switch (code) {
        case 1:
            return "AdministrativelyProhibited";
        case 2:
            return "ConnectFailed";
        case 3:
            return "UnknownChannelType";
        case 4:
            return "ResourceShortage";
        default:
            return "Unknown";
    }
}

namespace {

// The reason code of libssh's "Channel opening failure: channel N error (CODE) ..." text: the exit host
// refused the channel. None: any other failure.
std::optional<std::uint32_t> refusal_code(const std::string& error) {
    constexpr std::string_view kOpening = "Channel opening failure";
    if (error.find(kOpening) == std::string::npos) return std::nullopt;
    auto at = error.find("error (");
    if (at == std::string::npos) return 0;
    const char* begin = error.data() + at + 7;
    std::uint32_t code = 0;
    auto [ptr, ec] = std::from_chars(begin, error.data() + error.size(), code);
    if (ec != std::errc() || ptr == begin) return 0;
    return code;
}

rt::Task<Relayed> through_exit(std::shared_ptr<SshEgress> egress, std::string host, std::uint16_t port,
                               std::optional<SocketRelayPlan> on_open) {
    EgressLinkPtr link;
    {
        auto guard = co_await egress->link_lock().lock();
        link = egress->link();
    }
    if (!link) co_return std::unexpected(RelayFailure{"VPN egress is reconnecting", false});
    const auto limit = egress->timings().channel_open_limit;
    // Not one conditional expression: GCC 12 mishandles a co_await inside one.
    rt::Timed<Result<std::shared_ptr<SshChannel>>> opened;
    if (on_open)
        opened =
            co_await link->client->open_direct_tcpip_relayed(limit, host, port, "127.0.0.1", 0, std::move(*on_open));
    else
        opened = co_await link->client->open_direct_tcpip_within(limit, host, port, "127.0.0.1", 0);
    if (!opened)
        co_return std::unexpected(
            RelayFailure{fmt::format("VPN egress channel open to {}:{} timed out after {}s", host, port,
                                     std::chrono::duration_cast<std::chrono::seconds>(limit).count()),
                         false, true});
    if (*opened) co_return Relayed(std::move(**opened));
    const auto& error = opened->error();
    if (auto code = refusal_code(error); code && !link->client->is_closed())
        co_return std::unexpected(RelayFailure{fmt::format("VPN egress target {}:{} refused by exit host: {}", host,
                                                           port, vpn_direct::refusal_name(*code)),
                                               false});
    co_await proxy_egress::request_recovery(egress, "channel_transport_error", link);
    co_return std::unexpected(
        RelayFailure{fmt::format("VPN egress channel open to {}:{} failed: {}", host, port, error), false});
}

// The dial straight out: over the physical uplink for a DIRECT target in tun mode, else with the system's
// connect. Its name's lookup has its own deadline, and each address its own limit from the attempt's start.
rt::Task<Opened> dial_straight(std::shared_ptr<DirectPathContext> bound, std::string host, std::uint16_t port,
                               bool client_on_loopback, LookupOrigin names, std::chrono::milliseconds limit) {
    if (!bound)
        co_return co_await proxy_egress::connect_direct(std::move(host), port, client_on_loopback, std::move(names),
                                                        limit);
    auto s = co_await vpn_direct::dial_direct_bound(std::move(bound), std::move(host), port);
    if (!s) co_return std::unexpected(RelayFailure{std::move(s.error()), false});
    co_return Opened(std::move(*s));
}

// The watch of a client whose upstream is not open yet: an epoll of its own that holds the client's socket
// for its end of stream (reported even while bytes the client sent before it are unread), a reset and an
// error, and nothing else. The bytes a client sends ahead of its upstream (a TLS hello sent without waiting, a
// pipelined request) therefore wake nothing and stay in the socket, in order, for the relay. The socket's own
// readiness in the runtime's reactor would not do: every wait for it re-arms the socket, and unread bytes
// report it readable again at once, so the wait would spin for as long as the dial took.
class HangUpWatch {
public:
    HangUpWatch(const rt::Executor& ex, int client) : epoll_(ex) {
        const int ep = ::epoll_create1(EPOLL_CLOEXEC);
        if (ep < 0) return;
        boost::system::error_code ec;
        epoll_.assign(ep, ec);
        if (ec) {
            ::close(ep);
            return;
        }
        // Level-triggered: a hang-up stays reported until the watch goes.
        epoll_event ev{};
        ev.events = EPOLLRDHUP;
        ev.data.fd = client;
        if (::epoll_ctl(ep, EPOLL_CTL_ADD, client, &ev) != 0) epoll_.close(ec);
    }
    bool ok() const { return epoll_.is_open(); }

    // Whether the client has hung up; looks without waiting.
    bool hung_up() {
        epoll_event got{};
        int n = 0;
        while ((n = ::epoll_wait(epoll_.native_handle(), &got, 1, 0)) < 0 && errno == EINTR) {}
        return n > 0;
    }

    // Until the watch reports something (false: the wait failed or was cancelled).
    rt::Task<bool> changed() {
        auto [ec] =
            co_await epoll_.async_wait(asio::posix::descriptor_base::wait_read, asio::as_tuple(asio::use_awaitable));
        co_return !ec;
    }

private:
    asio::posix::stream_descriptor epoll_;
};

// Completes once `client` has hung up: its end of stream, a reset or an error. A watch that cannot be had (no
// descriptor left) or a wait that failed leaves the caller's cancellation and the dial's own limits to end this.
rt::Task<void> client_hangs_up(tcp::socket& client) {
    HangUpWatch watch(co_await asio::this_coro::executor, client.native_handle());
    while (watch.ok()) {
        if (watch.hung_up()) co_return;
        if (!co_await watch.changed()) break;
    }
    asio::steady_timer never(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    (void)co_await never.async_wait(asio::as_tuple(asio::use_awaitable));
}

// The dial, ended when its client hangs up.
rt::Task<Opened> dial_for_client(const RelayContext& ctx, std::shared_ptr<DirectPathContext> bound, std::string host,
                                 std::uint16_t port, bool client_on_loopback) {
    using namespace asio::experimental::awaitable_operators;
    auto dial = dial_straight(std::move(bound), host, port, client_on_loopback, ctx.names, ctx.dial_limit);
    if (ctx.client == nullptr) co_return co_await std::move(dial);
    auto ended = co_await rt::on_strand(client_hangs_up(*ctx.client) || std::move(dial));
    if (ended.index() == 0)
        co_return std::unexpected(RelayFailure{"the client left before its upstream was open", false});
    co_return std::move(std::get<1>(ended));
}

// The dial; an upstream that came back to the proxy's own listener is refused. A dial whose client has gone
// (its connection cancelled, or its socket hung up) ends at once, closing its sockets.
rt::Task<Relayed> straight_out(const RelayContext& ctx, std::shared_ptr<DirectPathContext> bound, std::string host,
                               std::uint16_t port, bool client_on_loopback) {
    auto opened = co_await dial_for_client(ctx, std::move(bound), host, port, client_on_loopback);
    if (!opened) co_return std::unexpected(std::move(opened.error()));
    auto& socket = *opened;
    if (ctx.listening && vpn_direct::reaches_listener(socket, *ctx.listening)) {
        boost::system::error_code ignored;
        socket.close(ignored);
        co_return std::unexpected(
            RelayFailure{fmt::format("target {}:{} is this proxy's own listening address, refused", host, port), true});
    }
    co_return Relayed(std::move(socket));
}

}  // namespace

rt::Task<Relayed> vpn_direct::vpn_direct_relay(const RelayContext& ctx, std::string host, std::uint16_t port,
                                               bool client_on_loopback, std::optional<SocketRelayPlan> on_open) {
    if (!client_on_loopback && names_loopback(host)) co_return loopback_refused(host, port);
    if (ctx.rules && ctx.rules->rules.action_for(host) == RuleAction::Direct) {
        log::at(log::Level::Debug, "orvantix_terminal::services::proxy_server", "[VPN] rule DIRECT host:{} port:{}",
                host, port);
        co_return co_await straight_out(ctx, ctx.rules->direct, std::move(host), port, client_on_loopback);
    }
    if (!ctx.egress) co_return co_await straight_out(ctx, nullptr, std::move(host), port, client_on_loopback);
    co_return co_await through_exit(ctx.egress, std::move(host), port, std::move(on_open));
}

}  // namespace orv
