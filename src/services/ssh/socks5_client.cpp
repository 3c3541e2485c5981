#include "services/ssh/socks5_client.hpp"

#include <netdb.h>

#include <cstring>

#include "core/io_error.hpp"
#include "core/sync.hpp"

namespace orv::socks5 {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::string read_error_text(const boost::system::error_code& ec) {
    if (ec == asio::error::eof) return "early eof";
    return io_error_text(ec);
}

template <typename Buffer>
rt::Task<Status> read_exact(tcp::socket& sock, Buffer buf) {
    auto [ec, n] = co_await asio::async_read(sock, buf, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(read_error_text(ec));
    co_return Status{};
}

rt::Task<Status> write_all(tcp::socket& sock, const std::vector<std::uint8_t>& bytes) {
    auto [ec, n] = co_await asio::async_write(sock, asio::buffer(bytes), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail(read_error_text(ec));
    co_return Status{};
}

// Method selection: version 5, one method, "no authentication".
rt::Task<Status> negotiate_method(tcp::socket& sock) {
    const std::vector<std::uint8_t> hello{5, 1, 0};
    auto sent = co_await write_all(sock, hello);
    if (!sent) co_return sent;
    std::vector<std::uint8_t> reply(2);
    auto got = co_await read_exact(sock, asio::buffer(reply));
    if (!got) co_return got;
    if (reply[0] != 5) co_return fail("Invalid response version");
    switch (reply[1]) {
        case 0x00:
            co_return Status{};
        case 0xFF:
            co_return fail("No acceptable auth methods");
        case 0x02:
            co_return fail("Authorization required");
        default:
            co_return fail("Unknown auth method");
    }
}

rt::Task<Status> read_connect_reply(tcp::socket& sock) {
    std::vector<std::uint8_t> head(4);
    auto got = co_await read_exact(sock, asio::buffer(head.data(), 3));
    if (!got) co_return got;
    if (head[0] != 5) co_return fail("Invalid response version");
    if (head[2] != 0) co_return fail("Invalid reserved byte");
    if (head[1] != 0) co_return fail(reply_error(head[1]));
    got = co_await read_exact(sock, asio::buffer(head.data() + 3, 1));
    if (!got) co_return got;
    std::size_t rest = 0;
    if (head[3] == 1)
        rest = 4 + 2;
    else if (head[3] == 4)
        rest = 16 + 2;
    else if (head[3] == 3) {
        std::vector<std::uint8_t> len(1);
        got = co_await read_exact(sock, asio::buffer(len));
        if (!got) co_return got;
        rest = std::size_t(len[0]) + 2;
    } else {
        co_return fail("Unknown address type");
    }
    std::vector<std::uint8_t> bound(rest);
    got = co_await read_exact(sock, asio::buffer(bound));
    if (!got) co_return got;
    co_return Status{};
}

}  // namespace

Result<std::vector<std::uint8_t>> encode_target(const std::string& host, std::uint16_t port) {
    std::vector<std::uint8_t> out;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address(host, ec);
    if (!ec && addr.is_v4()) {
        out.push_back(1);
        auto b = addr.to_v4().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    } else if (!ec && addr.is_v6() && host.find('%') == std::string::npos) {
        out.push_back(4);
        auto b = addr.to_v6().to_bytes();
        out.insert(out.end(), b.begin(), b.end());
    } else {
        if (host.size() > 255) return fail("Target address is invalid: overlong domain");
        out.push_back(3);
        out.push_back(static_cast<std::uint8_t>(host.size()));
        out.insert(out.end(), host.begin(), host.end());
    }
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port & 0xFF));
    return out;
}

std::string reply_error(std::uint8_t code) {
    switch (code) {
        case 1:
            return "General SOCKS server failure";
        case 2:
            return "Connection not allowed by ruleset";
        case 3:
            return "Network unreachable";
        case 4:
            return "Host unreachable";
        case 5:
            return "Connection refused";
        case 6:
            return "TTL expired";
        case 7:
            return "Command not supported";
        case 8:
            return "Address type not supported";
        // Codes past the table keep the text users of this client have always seen.
        default:
            return "Unknown auth method";
    }
}

Result<std::pair<std::string, std::uint16_t>> split_host_port(const std::string& text) {
    std::string host, port;
    if (!text.empty() && text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string::npos || close + 1 >= text.size() || text[close + 1] != ':')
            return fail("invalid socket address");
        host = text.substr(1, close - 1);
        port = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon == std::string::npos) return fail("invalid socket address");
        host = text.substr(0, colon);
        port = text.substr(colon + 1);
    }
    if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos)
        return fail("invalid port value");
    unsigned long value = std::stoul(port);
    if (value > 65535) return fail("invalid port value");
    return std::pair{host, static_cast<std::uint16_t>(value)};
}

Result<std::vector<tcp::endpoint>> resolve_tcp(const std::string& host, std::uint16_t port) {
    boost::system::error_code ec;
    auto literal = asio::ip::make_address(host, ec);
    if (!ec) return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_family = AF_UNSPEC;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0) {
        std::string text = rc == EAI_SYSTEM ? last_os_error() : ::gai_strerror(rc);
        return fail("failed to lookup address information: " + text);
    }
    std::vector<tcp::endpoint> out;
    for (auto* ai = res; ai; ai = ai->ai_next) {
        tcp::endpoint ep;
        if (ai->ai_addrlen > ep.capacity()) continue;
        std::memcpy(ep.data(), ai->ai_addr, ai->ai_addrlen);
        ep.resize(ai->ai_addrlen);
        ep.port(port);
        out.push_back(ep);
    }
    ::freeaddrinfo(res);
    return out;
}

rt::Task<Result<tcp::socket>> connect(std::string proxy, std::string host, std::uint16_t port) {
    auto target = encode_target(host, port);
    if (!target) co_return fail(target.error());
    auto where = split_host_port(proxy);
    if (!where) co_return fail(where.error());
    auto resolve = [h = where->first, p = where->second] { return resolve_tcp(h, p); };
    auto addrs = co_await rt::spawn_blocking(std::move(resolve));
    if (!addrs) co_return fail(addrs.error());
    if (addrs->empty()) co_return fail("could not resolve to any address");

    auto ex = co_await asio::this_coro::executor;
    tcp::socket sock(ex);
    auto [ec] = co_await sock.async_connect(addrs->front(), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return fail("Proxy server unreachable");

    auto method = co_await negotiate_method(sock);
    if (!method) co_return fail(method.error());
    std::vector<std::uint8_t> request{5, 1, 0};
    request.insert(request.end(), target->begin(), target->end());
    auto sent = co_await write_all(sock, request);
    if (!sent) co_return fail(sent.error());
    auto reply = co_await read_connect_reply(sock);
    if (!reply) co_return fail(reply.error());
    co_return std::move(sock);
}

}  // namespace orv::socks5
