#include "engine/socks.hpp"

#include <boost/asio/read.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include <array>
#include <vector>

namespace ottun::engine {

namespace asio = boost::asio;
using asio::ip::tcp;

std::string target_text(const SocksTarget& target) {
    if (const auto* d = std::get_if<DomainTarget>(&target)) return d->name + ":" + std::to_string(d->port);
    return std::get<SocketAddress>(target).text();
}

namespace {

tcp::endpoint endpoint_of(const SocketAddress& a) {
    if (const auto* v4 = std::get_if<Ipv4>(&a.ip)) return {asio::ip::address_v4(v4->value), a.port};
    asio::ip::address_v6::bytes_type bytes;
    const auto& src = std::get<Ipv6>(a.ip).bytes;
    std::copy(src.begin(), src.end(), bytes.begin());
    return {asio::ip::address_v6(bytes), a.port};
}

void push_port(std::vector<std::uint8_t>& out, std::uint16_t port) {
    out.push_back(static_cast<std::uint8_t>(port >> 8));
    out.push_back(static_cast<std::uint8_t>(port));
}

std::vector<std::uint8_t> connect_request(const SocksTarget& target) {
    std::vector<std::uint8_t> req{5, 1, 0};
    if (const auto* d = std::get_if<DomainTarget>(&target)) {
        req.push_back(3);
        req.push_back(static_cast<std::uint8_t>(d->name.size()));
        req.insert(req.end(), d->name.begin(), d->name.end());
        push_port(req, d->port);
        return req;
    }
    const auto& a = std::get<SocketAddress>(target);
    if (const auto* v4 = std::get_if<Ipv4>(&a.ip)) {
        req.push_back(1);
        for (int k = 0; k < 4; ++k) req.push_back(v4->octet(k));
    } else {
        req.push_back(4);
        const auto& b = std::get<Ipv6>(a.ip).bytes;
        req.insert(req.end(), b.begin(), b.end());
    }
    push_port(req, a.port);
    return req;
}

std::vector<std::uint8_t> password_request(const ProxyUrl& proxy) {
    std::string user = proxy.username.value_or("");
    std::string pass = proxy.password.value_or("");
    std::vector<std::uint8_t> req{1, static_cast<std::uint8_t>(user.size())};
    req.insert(req.end(), user.begin(), user.end());
    req.push_back(static_cast<std::uint8_t>(pass.size()));
    req.insert(req.end(), pass.begin(), pass.end());
    return req;
}

}  // namespace

asio::awaitable<Status> socks_connect(tcp::socket& socket, const ProxyUrl& proxy, const SocksTarget& target) {
    boost::system::error_code ec;
    auto token = asio::redirect_error(asio::use_awaitable, ec);
    co_await socket.async_connect(endpoint_of(proxy.address), token);
    if (ec) co_return fail("proxy connect: " + ec.message());
    socket.set_option(tcp::no_delay(true), ec);
    bool with_password = proxy.username.has_value();
    std::vector<std::uint8_t> hello{5, 1, static_cast<std::uint8_t>(with_password ? 2 : 0)};
    co_await asio::async_write(socket, asio::buffer(hello), token);
    std::array<std::uint8_t, 2> choice{};
    if (!ec) co_await asio::async_read(socket, asio::buffer(choice), token);
    if (ec || choice[0] != 5 || choice[1] != hello[2]) co_return fail("proxy refused the greeting");
    if (with_password) {
        if (proxy.username->size() > 255 || proxy.password.value_or("").size() > 255)
            co_return fail("proxy credentials too long");
        auto auth = password_request(proxy);
        co_await asio::async_write(socket, asio::buffer(auth), token);
        std::array<std::uint8_t, 2> status{};
        if (!ec) co_await asio::async_read(socket, asio::buffer(status), token);
        if (ec || status[1] != 0) co_return fail("proxy refused the credentials");
    }
    auto req = connect_request(target);
    co_await asio::async_write(socket, asio::buffer(req), token);
    std::array<std::uint8_t, 4> head{};
    if (!ec) co_await asio::async_read(socket, asio::buffer(head), token);
    if (ec) co_return fail("proxy connect reply: " + ec.message());
    if (head[1] != 0) co_return fail("proxy answered " + std::to_string(head[1]));
    std::size_t rest = head[3] == 1 ? 6 : head[3] == 4 ? 18 : 0;
    std::array<std::uint8_t, 260> tail{};
    if (head[3] == 3) {
        co_await asio::async_read(socket, asio::buffer(tail.data(), 1), token);
        rest = std::size_t{tail[0]} + 2;
    }
    if (!ec && rest > 0) co_await asio::async_read(socket, asio::buffer(tail.data(), rest), token);
    if (ec || rest == 0) co_return fail("proxy connect reply malformed");
    co_return Status{};
}

}  // namespace ottun::engine
