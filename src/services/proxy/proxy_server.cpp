#include "services/proxy/proxy_server.hpp"

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/socket.h>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <array>
#include <mutex>
#include <vector>

#include "core/io_error.hpp"
#include "core/text.hpp"
#include "core/utf8.hpp"
#include "filelog/log.hpp"
#include "services/proxy/socket_pump.hpp"
#include "services/ssh/channel_io.hpp"
#include "services/ssh/ssh_connection.hpp"

namespace orv::proxy_server {

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
constexpr std::string_view kTarget = "orvantix_terminal::services::proxy_server";
// Most bytes read from the client at once for a channel of the exit.
constexpr std::size_t kChannelChunk = 64 * 1024;

std::string hex_byte(std::uint8_t b) { return fmt::format("{:#x}", b); }

std::string peer_text(const tcp::endpoint& ep) {
    if (ep.address().is_v6()) return fmt::format("[{}]:{}", ep.address().to_string(), ep.port());
    return fmt::format("{}:{}", ep.address().to_string(), ep.port());
}

bool equal_in_constant_time(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool valid_utf8(std::string_view s) { return utf8::is_valid(s); }

bool would_block(const boost::system::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again;
}

// The client's socket is in non-blocking mode from the start (`proxy_handle_conn`): the negotiation takes what
// the socket holds and writes what it has room for at once, and waits only when it must. Each finished
// asynchronous read or write would resume the handler through the runtime's queue, often on another thread,
// which made the few small steps of a negotiation cost more than the fetch that follows it.

// Some bytes into `buf`, waiting until there are any; zero at the end of the stream.
rt::Task<Result<std::size_t>> read_ready(tcp::socket& s, asio::mutable_buffer buf) {
    for (;;) {
        boost::system::error_code ec;
        std::size_t n = s.read_some(buf, ec);
        if (ec == asio::error::eof) co_return std::size_t{0};
        if (would_block(ec)) {
            auto [wec] = co_await s.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
            if (wec) co_return fail(io_error_text(wec));
            continue;
        }
        if (ec) co_return fail(io_error_text(ec));
        co_return n;
    }
}

// What a SOCKS client has sent and its negotiation has not used yet. A step takes its bytes from here and reads
// the socket only when they are not all in, taking whatever the socket holds at once: a message that came in
// one segment costs one read however many fields it has, and bytes sent ahead of our reply are kept, not lost.
class ClientBytes {
public:
    explicit ClientBytes(tcp::socket& s) : s_(s) {}

    // The next `n` bytes, read once they are in.
    rt::Task<Result<std::vector<std::uint8_t>>> take(std::size_t n) {
        while (buf_.size() - at_ < n) {
            buf_.erase(0, at_);
            at_ = 0;
            const std::size_t have = buf_.size();
            buf_.resize(have + std::max(n - have, kRead));
            auto r = co_await read_ready(s_, asio::buffer(buf_.data() + have, buf_.size() - have));
            buf_.resize(have + (r ? *r : 0));
            if (!r) co_return fail(std::move(r.error()));
            if (*r == 0) co_return fail(io_error_text(asio::error::eof));
        }
        const auto* begin = reinterpret_cast<const std::uint8_t*>(buf_.data() + at_);
        at_ += n;
        co_return std::vector<std::uint8_t>(begin, begin + n);
    }

    // What the client sent beyond the messages taken: the first bytes for its upstream.
    std::string rest() const { return buf_.substr(at_); }

private:
    // The most a read takes: more than the longest SOCKS5 message (a request naming a 255-byte host).
    static constexpr std::size_t kRead = 512;
    tcp::socket& s_;
    std::string buf_;
    std::size_t at_ = 0;
};

// Writes all of `bytes`, waiting for room only when the socket has none.
rt::Task<Status> write_all(tcp::socket& s, std::string_view bytes) {
    while (!bytes.empty()) {
        boost::system::error_code ec;
        std::size_t n = s.write_some(asio::buffer(bytes.data(), bytes.size()), ec);
        if (would_block(ec)) {
            auto [wec] = co_await s.async_wait(tcp::socket::wait_write, asio::as_tuple(asio::use_awaitable));
            if (wec) co_return fail(io_error_text(wec));
            continue;
        }
        if (ec || n == 0) co_return fail(io_error_text(ec ? ec : asio::error::broken_pipe));
        bytes.remove_prefix(n);
    }
    co_return Status{};
}

rt::Task<void> write_quietly(tcp::socket& s, std::string_view bytes) { (void)co_await write_all(s, bytes); }

// Built outside the coroutines: GCC 12 cannot keep a braced list's array in a coroutine frame.
std::string two_bytes(std::uint8_t a, std::uint8_t b) {
    std::string s(2, '\0');
    s[0] = static_cast<char>(a);
    s[1] = static_cast<char>(b);
    return s;
}

std::string socks_reply(std::uint8_t rep) {
    return std::string{'\x05', static_cast<char>(rep), '\x00', '\x01', '\x00', '\x00', '\x00', '\x00', '\x00', '\x00'};
}

#define ORV_AWAIT_OR_RETURN(var, expr)                        \
    auto var##_r = co_await (expr);                           \
    if (!var##_r) co_return fail(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)

rt::Task<Status> socks_userpass(tcp::socket& client, ClientBytes& in, const ProxyAuthConfig& auth) {
    ORV_AWAIT_OR_RETURN(version, in.take(1));
    if (version[0] != 0x01) co_return fail(std::string("bad userpass version"));
    ORV_AWAIT_OR_RETURN(ulen, in.take(1));
    ORV_AWAIT_OR_RETURN(user, in.take(ulen[0]));
    ORV_AWAIT_OR_RETURN(plen, in.take(1));
    ORV_AWAIT_OR_RETURN(pass, in.take(plen[0]));
    std::string username(user.begin(), user.end());
    std::string password(pass.begin(), pass.end());
    if (!valid_utf8(username)) co_return fail(std::string("bad username utf8"));
    if (!valid_utf8(password)) co_return fail(std::string("bad password utf8"));
    bool ok = credentials_match(auth, username, password);
    if (auto w = co_await write_all(client, two_bytes(0x01, ok ? 0x00 : 0x01)); !w) co_return w;
    if (!ok) co_return fail(std::string("socks auth failed"));
    co_return Status{};
}

// A place among the open relays for the client, whose connection `own` ends; or the refusal's text.
Result<RelaySlot> admit_relay(const tcp::socket& client, const ProxyShared& shared, const rt::CancelToken& own) {
    if (!shared.relays) return RelaySlot{};
    boost::system::error_code ec;
    const auto peer = client.remote_endpoint(ec);
    if (ec) return fail(io_error_text(ec));
    return shared.relays->acquire(peer.address(), own);
}

// The HTTP answer to an upstream that could not be opened.
std::string_view http_reply_for(const RelayFailure& failure) {
    if (failure.forbidden) return kReply403;
    return failure.timed_out ? kReply504 : kReply502;
}

// The client has named its target: its start is over.
void started(PendingStart* start) {
    if (start) start->done();
}

rt::Task<Status> handle_socks5(tcp::socket& client, const ProxyShared& shared, bool client_on_loopback,
                               PendingStart* start, const rt::CancelToken& own) {
    ClientBytes in(client);
    ORV_AWAIT_OR_RETURN(greeting, in.take(2));
    ORV_AWAIT_OR_RETURN(methods, in.take(greeting[1]));
    std::uint8_t method = choose_socks_method(shared.auth != nullptr, methods);
    if (auto w = co_await write_all(client, two_bytes(0x05, method)); !w) co_return w;
    if (method == 0xFF) co_return fail(std::string("no acceptable socks auth method"));
    if (method == 0x02) {
        if (auto ok = co_await socks_userpass(client, in, *shared.auth); !ok) co_return ok;
    }
    ORV_AWAIT_OR_RETURN(request, in.take(4));
    // A request of another version is not SOCKS5: its other bytes cannot be trusted to mean what they would.
    if (request[0] != 0x05) co_return fail("unsupported SOCKS version " + hex_byte(request[0]));
    const std::uint8_t cmd = request[1];
    const std::uint8_t atyp = request[3];
    if (atyp != 0x01 && atyp != 0x03 && atyp != 0x04) {
        co_await write_quietly(client, socks_reply(0x08));
        co_return fail("unsupported ATYP " + hex_byte(atyp));
    }
    std::vector<std::uint8_t> addr;
    if (atyp == 0x03) {
        ORV_AWAIT_OR_RETURN(len, in.take(1));
        ORV_AWAIT_OR_RETURN(name, in.take(len[0]));
        addr = std::move(name);
    } else {
        ORV_AWAIT_OR_RETURN(raw, in.take(atyp == 0x01 ? 4 : 16));
        addr = std::move(raw);
    }
    ORV_AWAIT_OR_RETURN(port_bytes, in.take(2));
    const auto port = static_cast<std::uint16_t>((port_bytes[0] << 8) | port_bytes[1]);
    started(start);
    if (cmd != 0x01) {
        co_await write_quietly(client, socks_reply(0x07));
        co_return fail("unsupported SOCKS cmd " + hex_byte(cmd));
    }
    std::string host;
    if (atyp == 0x01)
        host = socks_ipv4_text(std::span<const std::uint8_t, 4>(addr.data(), 4));
    else if (atyp == 0x04)
        host = socks_ipv6_text(std::span<const std::uint8_t, 16>(addr.data(), 16));
    else {
        host.assign(addr.begin(), addr.end());
        if (!valid_utf8(host)) {
            co_await write_quietly(client, socks_reply(0x01));
            co_return fail(std::string("bad domain utf8"));
        }
    }
    auto slot = admit_relay(client, shared, own);
    if (!slot) {
        co_await write_quietly(client, socks_reply(0x01));
        co_return fail(std::move(slot.error()));
    }
    // Through the exit, the SSH connection's thread answers the client and relays the channel as soon as the
    // server has opened it, unless the client already sent bytes for its upstream, which go first.
    const std::string success = socks_reply(0x00);
    std::string ahead = in.rest();
    const auto& activity = slot->last_moved();
    std::optional<SocketRelayPlan> on_open;
    if (ahead.empty())
        on_open = SocketRelayPlan{client.native_handle(), std::vector<std::uint8_t>(success.begin(), success.end()),
                                  counting(shared.counters, activity)};
    auto upstream =
        co_await vpn_direct::vpn_direct_relay(shared.relay, host, port, client_on_loopback, std::move(on_open));
    if (!upstream) {
        co_await write_quietly(client, socks_reply(upstream.error().forbidden ? 0x02 : 0x04));
        co_return fail(upstream.error().text);
    }
    auto* channel = std::get_if<std::shared_ptr<SshChannel>>(&*upstream);
    if (channel == nullptr || !(*channel)->relaying()) co_await write_quietly(client, success);
    co_await relay_upstream(client, *upstream, std::move(ahead), shared.counters, activity);
    co_return Status{};
}

// Reads until the empty line that ends the head (by the parser's own line rules, so that a head ended by bare
// line feeds is not waited on for ever); the head and the bytes after it.
struct HeadRead {
    std::string head;
    std::string leftover;
};
rt::Task<Result<HeadRead>> read_http_head(tcp::socket& client) {
    std::string buf;
    buf.reserve(1024);
    std::array<char, kHeadRead> chunk{};
    for (;;) {
        auto got = co_await read_ready(client, asio::buffer(chunk));
        if (!got) co_return fail(std::move(got.error()));
        const std::size_t n = *got;
        if (n == 0) co_return fail(std::string("client closed before full http head"));
        buf.append(chunk.data(), n);
        // The head can only have ended in a read that brought a line feed.
        if (std::string_view(chunk.data(), n).find('\n') != std::string_view::npos) {
            if (auto end = find_head_end(buf)) {
                HeadRead r;
                r.leftover = buf.substr(*end);
                buf.resize(*end);
                r.head = std::move(buf);
                co_return r;
            }
        }
        if (buf.size() > kHeadLimit) {
            co_await write_quietly(client, kReply431);
            co_return fail(std::string("http head too large"));
        }
    }
}

bool authorized(const HttpRequestHead& req, const ProxyAuthConfig& auth) {
    for (const auto& h : req.headers) {
        if (!text::ascii_iequal(h.name, "proxy-authorization")) continue;
        if (!valid_utf8(h.value)) return false;
        auto value = text::trim(h.value);
        if (!value.starts_with("Basic ")) return false;
        auto token = text::trim(value.substr(6));
        return equal_in_constant_time(token, expected_basic_token(auth));
    }
    return false;
}

// Opens the upstream named by `authority`; when that fails, sends the client the matching error reply.
rt::Task<Result<Upstream>> open_upstream(tcp::socket& client, const ProxyShared& shared, std::string_view authority,
                                         std::uint16_t default_port, bool client_on_loopback) {
    auto target = parse_host_port(authority, default_port);
    if (!target) {
        co_await write_quietly(client, kReply400);
        co_return fail(target.error());
    }
    auto upstream =
        co_await vpn_direct::vpn_direct_relay(shared.relay, target->first, target->second, client_on_loopback);
    if (!upstream) {
        co_await write_quietly(client, http_reply_for(upstream.error()));
        co_return fail(upstream.error().text);
    }
    co_return std::move(*upstream);
}

rt::Task<Status> handle_http(tcp::socket& client, const ProxyShared& shared, bool client_on_loopback,
                             PendingStart* start, const rt::CancelToken& own) {
    ORV_AWAIT_OR_RETURN(read, read_http_head(client));
    auto parsed = parse_request_head(read.head);
    if (!parsed) {
        co_await write_quietly(client, kReply400);
        co_return fail(parsed.error() == "incomplete http head" ? parsed.error() : "bad http: " + parsed.error());
    }
    const HttpRequestHead& req = *parsed;
    if (shared.auth && !authorized(req, *shared.auth)) {
        co_await write_quietly(client, kReply407);
        co_return fail(std::string("http proxy auth required"));
    }
    started(start);
    auto slot = admit_relay(client, shared, own);
    if (!slot) {
        co_await write_quietly(client, kReply503);
        co_return fail(std::move(slot.error()));
    }
    const auto& activity = slot->last_moved();
    if (text::ascii_iequal(req.method, "CONNECT")) {
        ORV_AWAIT_OR_RETURN(upstream, open_upstream(client, shared, req.target, 443, client_on_loopback));
        if (auto w = co_await write_all(client, kReply200); !w) co_return w;
        co_await relay_upstream(client, upstream, std::move(read.leftover), shared.counters, activity);
        co_return Status{};
    }
    constexpr std::string_view kScheme = "http://";
    if (!req.target.starts_with(kScheme)) {
        co_await write_quietly(client, kReply400);
        co_return fail(std::string("not an http:// absolute URL"));
    }
    auto rest = req.target.substr(kScheme.size());
    auto slash = rest.find('/');
    auto authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view("/") : rest.substr(slash);
    if (auto at = authority.rfind('@'); at != std::string_view::npos) authority = authority.substr(at + 1);
    ORV_AWAIT_OR_RETURN(upstream, open_upstream(client, shared, authority, 80, client_on_loopback));
    std::string initial = forwarded_head(req, path) + read.leftover;
    co_await relay_upstream(client, upstream, std::move(initial), shared.counters, activity);
    co_return Status{};
}

#undef ORV_AWAIT_OR_RETURN

}  // namespace

std::uint8_t choose_socks_method(bool credentials_configured, std::span<const std::uint8_t> offered) {
    const std::uint8_t wanted = credentials_configured ? 0x02 : 0x00;
    return std::find(offered.begin(), offered.end(), wanted) != offered.end() ? wanted : 0xFF;
}

bool credentials_match(const ProxyAuthConfig& configured, std::string_view username, std::string_view password) {
    bool user_ok = equal_in_constant_time(username, configured.username);
    bool pass_ok = equal_in_constant_time(password, configured.password);
    return user_ok && pass_ok;
}

std::string expected_basic_token(const ProxyAuthConfig& auth) {
    std::string plain = auth.username + ":" + auth.password;
    std::string out(4 * ((plain.size() + 2) / 3) + 1, '\0');
    int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                            reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

std::string socks_ipv4_text(std::span<const std::uint8_t, 4> b) {
    return fmt::format("{}.{}.{}.{}", b[0], b[1], b[2], b[3]);
}

std::string socks_ipv6_text(std::span<const std::uint8_t, 16> b) {
    asio::ip::address_v6::bytes_type bytes{};
    std::copy(b.begin(), b.end(), bytes.begin());
    // Asio prints the RFC 5952 form: lower case, the longest run of zero groups compressed.
    return asio::ip::address_v6(bytes).to_string();
}

SshChannel::RelayMoved counting(std::shared_ptr<ProxyCounters> counters, RelayActivity activity) {
    return [counters = std::move(counters), activity = std::move(activity)](std::uint64_t up, std::uint64_t down) {
        if (up > 0) counters->bytes_up += up;
        if (down > 0) counters->bytes_down += down;
        if (activity && up + down > 0) activity->now();
    };
}

rt::Task<void> relay(tcp::socket& client, tcp::socket& upstream, std::string initial_upstream, ProxyCounters& counters,
                     RelayActivity activity) {
    if (!activity) activity = std::make_shared<LastMoved>();
    boost::system::error_code ignored;
    client.non_blocking(true, ignored);
    upstream.non_blocking(true, ignored);
    socket_pump::keep_alive(client.native_handle());
    socket_pump::keep_alive(upstream.native_handle());
    if (!initial_upstream.empty()) {
        if (!co_await write_all(upstream, initial_upstream)) co_return;
        counters.bytes_up += initial_upstream.size();
        activity->now();
    }
    co_await socket_pump::pump(client, upstream, counters.bytes_up, counters.bytes_down, *activity);
}

namespace {

// Client to channel: the client's end of stream becomes the channel's; a failure closes the channel, which
// ends the other direction.
rt::Task<void> client_to_channel(tcp::socket& client, SshChannel& channel, ProxyCounters& counters,
                                 LastMoved& activity) {
    std::vector<std::uint8_t> buffer(kChannelChunk);
    for (;;) {
        auto [ec, n] = co_await client.async_read_some(asio::buffer(buffer), asio::as_tuple(asio::use_awaitable));
        if (ec == asio::error::eof || (!ec && n == 0)) {
            (void)co_await channel.send_eof();
            co_return;
        }
        if (ec) break;
        std::vector<std::uint8_t> chunk(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(n));
        if (!co_await channel.write(std::move(chunk))) break;
        counters.bytes_up += n;
        activity.now();
    }
    co_await channel.close();
}

// Channel to client, until the channel's message stream ends; then the client is shut down both ways, which
// ends the other direction. Data queued together goes out in one write.
rt::Task<void> channel_to_client(tcp::socket& client, SshChannel& channel, ProxyCounters& counters,
                                 LastMoved& activity) {
    boost::system::error_code ignored;
    std::optional<ChannelMessage> held;
    std::vector<std::vector<std::uint8_t>> parts;
    std::vector<asio::const_buffer> buffers;
    for (;;) {
        // Not one conditional expression: GCC 12 mishandles a co_await inside one.
        std::optional<ChannelMessage> msg;
        if (held)
            msg = std::exchange(held, std::nullopt);
        else
            msg = co_await channel.recv();
        if (!msg || std::holds_alternative<ChannelClose>(*msg)) break;
        if (std::holds_alternative<ChannelEof>(*msg)) {
            client.shutdown(tcp::socket::shutdown_send, ignored);
            continue;
        }
        auto* data = std::get_if<ChannelData>(&*msg);
        if (data == nullptr) continue;
        const std::size_t total = gather_channel_data(channel, std::move(data->bytes), parts, held);
        if (total == 0) continue;
        buffers.clear();
        for (const auto& p : parts) buffers.push_back(asio::buffer(p));
        if (!co_await write_all_now(client, buffers, total)) break;
        counters.bytes_down += total;
        activity.now();
    }
    client.shutdown(tcp::socket::shutdown_both, ignored);
}

// The connection's own thread relays the channel to the client's socket, taken out of the reactor meanwhile:
// no chunk then waits for a hand-over between the runtime's threads and the connection's. False when the
// channel cannot do that.
rt::Task<bool> relay_on_connection(tcp::socket& client, SshChannel& channel,
                                   const std::shared_ptr<ProxyCounters>& counters, const RelayActivity& activity) {
    socket_pump::End end(client, true);
    co_return co_await channel.relay_socket(end.fd(), counting(counters, activity));
}

// Both ways through the channel, by the connection's thread or else by two tasks here.
rt::Task<void> relay_both_ways(tcp::socket& client, SshChannel& channel, std::shared_ptr<ProxyCounters> counters,
                               RelayActivity activity) {
    // The answer is a named local, not the condition of a bare `if`: in a coroutine with no local of its own,
    // GCC 12 lays out such an `if`'s condition over the frame's header, and the next resumption traps.
    const bool on_connection = co_await relay_on_connection(client, channel, counters, activity);
    if (on_connection) co_return;
    co_await rt::on_strand(client_to_channel(client, channel, *counters, *activity) &&
                           channel_to_client(client, channel, *counters, *activity));
}

}  // namespace

rt::Task<void> relay_channel(tcp::socket& client, SshChannel& channel, std::string initial_upstream,
                             std::shared_ptr<ProxyCounters> counters, RelayActivity activity) {
    if (!activity) activity = std::make_shared<LastMoved>();
    boost::system::error_code ignored;
    client.non_blocking(true, ignored);
    socket_pump::keep_alive(client.native_handle());
    if (!initial_upstream.empty()) {
        std::vector<std::uint8_t> first(initial_upstream.begin(), initial_upstream.end());
        if (!co_await channel.write(std::move(first))) {
            co_await channel.close();
            co_return;
        }
        counters->bytes_up += initial_upstream.size();
        activity->now();
    }
    co_await relay_both_ways(client, channel, counters, activity);
    co_await channel.close();
}

rt::Task<void> relay_upstream(tcp::socket& client, Upstream& upstream, std::string initial_upstream,
                              std::shared_ptr<ProxyCounters> counters, RelayActivity activity) {
    if (auto* socket = std::get_if<tcp::socket>(&upstream)) {
        co_await relay(client, *socket, std::move(initial_upstream), *counters, std::move(activity));
        co_return;
    }
    auto& channel = std::get<std::shared_ptr<SshChannel>>(upstream);
    co_await relay_channel(client, *channel, std::move(initial_upstream), counters, std::move(activity));
}

rt::Task<Status> proxy_handle_conn(tcp::socket& client, const ProxyShared& shared, bool client_on_loopback,
                                   PendingStart* start, rt::CancelToken own) {
    boost::system::error_code nbec;
    client.non_blocking(true, nbec);
    if (nbec) co_return fail("peek failed: " + io_error_text(nbec));
    // A client usually sends its first bytes with the connect: they are looked at before any wait. The reactor
    // may report the socket readable before they are there, so a peek that finds nothing waits again, as
    // `read_ready` does.
    std::uint8_t first = 0;
    boost::system::error_code ec;
    std::size_t n = 0;
    for (;;) {
        n = client.receive(asio::buffer(&first, 1), tcp::socket::message_peek, ec);
        if (!would_block(ec)) break;
        auto [wec] = co_await client.async_wait(tcp::socket::wait_read, asio::as_tuple(asio::use_awaitable));
        if (wec) co_return fail("peek failed: " + io_error_text(wec));
    }
    if (ec) co_return fail("peek failed: " + io_error_text(ec));
    if (n == 0) co_return Status{};
    if (first == 0x05) co_return co_await handle_socks5(client, shared, client_on_loopback, start, own);
    if (first >= 'A' && first <= 'Z') co_return co_await handle_http(client, shared, client_on_loopback, start, own);
    log::at(log::Level::Debug, kTarget, "[VPN] proxy unknown first byte:{}", hex_byte(first));
    co_return Status{};
}

namespace {
// Shuts a client socket down from the cancelling thread, until the connection task lets go of the socket.
class ShutdownOnCancel {
public:
    explicit ShutdownOnCancel(int fd) : fd_(fd) {}
    void fire() {
        std::lock_guard l(m_);
        if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
    }
    void disarm() {
        std::lock_guard l(m_);
        fd_ = -1;
    }

private:
    std::mutex m_;
    int fd_;
};
}  // namespace

rt::Task<void> connection_task(tcp::socket client, tcp::endpoint peer, ProxyShared shared, rt::CancelToken token,
                               std::shared_ptr<PendingStart> start) {
    shared.counters->active_connections += 1;
    struct Guard {
        ProxyCounters& c;
        ~Guard() { c.active_connections -= 1; }
    } guard{*shared.counters};
    boost::system::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    const bool on_loopback = vpn_direct::is_loopback_target(peer.address()) && !peer.address().is_unspecified();
    shared.relay.names.client = peer.address();
    shared.relay.client = &client;
    // The cancellation ends the handler at the wait it is in; the socket is also shut down then, which ends the
    // relay's directions (on a strand of their own) at their next step. The connection has a token of its own,
    // cancelled with the session's or by the relay gate when its relay gives way to a newer one.
    rt::CancelToken own;
    auto with_session = token.on_cancel([own] { own.cancel(); });
    auto stop = std::make_shared<ShutdownOnCancel>(client.native_handle());
    auto registration = own.on_cancel([stop] { stop->fire(); });
    auto outcome = co_await rt::until_cancelled(own, proxy_handle_conn(client, shared, on_loopback, start.get(), own));
    stop->disarm();
    // Before the socket closes: the gate must not cut a descriptor that may be reused.
    if (start) start->done();
    // A handler ended by the session's cancellation is not a failure of its own; one ended by a gate says why.
    if (!token.is_cancelled() && (!outcome || !*outcome)) {
        std::string why;
        if (!outcome)
            why = "gave way to a newer relay: the relay gate was full and this relay had been quiet the longest";
        else
            why = start && start->cut() != PendingStart::Cut::None ? start->cut_text() : outcome->error();
        log::at(log::Level::Debug, kTarget, "[VPN] proxy conn from:{} ended:{}", peer_text(peer), why);
    }
    client.close(ignored);
}

namespace {
// Accepts connections until cancelled, each handled by a task of its own on `ex`.
rt::Task<void> accept_loop(tcp::acceptor& listener, ProxyShared shared, rt::CancelToken token,
                           std::chrono::milliseconds accept_pause, rt::Executor ex) {
    auto gate = StartupGate::create(shared.startup);
    if (!shared.relays) shared.relays = RelayGate::create(shared.relay_limits, gate->limits().max_pending);
    boost::system::error_code lec;
    // The listener's own address is no target: a relay to it would come back as a new client, and so on.
    if (auto own = listener.local_endpoint(lec); !lec) shared.relay.listening = own;
    for (;;) {
        auto [ec, socket] = co_await listener.async_accept(asio::as_tuple(asio::use_awaitable));
        // The cancellation ends the wait for the next connection: the listener stops, and that is no error.
        if (ec && token.is_cancelled()) co_return;
        if (ec) {
            log::at(log::Level::Warn, kTarget, "[VPN] proxy accept error:{}", io_error_text(ec));
            co_await rt::sleep(accept_pause);
            continue;
        }
        boost::system::error_code pec;
        auto peer = socket.remote_endpoint(pec);
        auto start = gate->admit(socket.native_handle(), peer.address(), ex);
        rt::spawn(connection_task(std::move(socket), peer, shared, token, std::move(start)), ex);
    }
}
}  // namespace

// The listener and every client's start run on the runtime's one-thread loop: a client's greeting, request
// and the opening of its upstream go from one step to the next without waking another thread, as each hand-over
// between the pool's threads would. The bytes of a direct upstream are moved on the pool (see `relay`); an
// exit's channel is relayed by its SSH connection's own thread.
rt::Task<void> serve(tcp::acceptor listener, ProxyShared shared, rt::CancelToken token,
                     std::chrono::milliseconds accept_pause) {
    const auto ex = rt::loop_executor();
    tcp::acceptor on_loop(ex);
    boost::system::error_code ec;
    const auto protocol = listener.local_endpoint(ec).protocol();
    if (!ec) {
        const int fd = listener.release(ec);
        if (!ec) on_loop.assign(protocol, fd, ec);
    }
    if (ec) {
        log::at(log::Level::Warn, kTarget, "[VPN] proxy accept error:{}", io_error_text(ec));
        co_return;
    }
    co_await asio::co_spawn(
        ex, rt::until_cancelled(token, accept_loop(on_loop, std::move(shared), token, accept_pause, ex)),
        asio::use_awaitable);
    log::at(log::Level::Info, kTarget, "[VPN] proxy listener stopped");
}

}  // namespace orv::proxy_server
