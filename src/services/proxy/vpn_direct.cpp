#include "services/proxy/vpn_direct.hpp"

#include <fmt/format.h>
#include <netinet/tcp.h>

namespace orv {

namespace {
namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Upstream = std::expected<tcp::socket, RelayFailure>;

std::string error_text(const boost::system::error_code& ec) {
    if (ec.category() == boost::system::system_category()) return os_error_text(ec.value());
    return ec.message();
}

std::unexpected<RelayFailure> connect_failed(const std::string& host, std::uint16_t port, const std::string& why) {
    return std::unexpected(RelayFailure{fmt::format("direct connect to {}:{} failed: {}", host, port, why), false});
}
}  // namespace

bool vpn_direct::is_loopback_target(const asio::ip::address& a) {
    if (a.is_v4()) {
        auto first = a.to_v4().to_bytes()[0];
        return first == 127 || first == 0;
    }
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return is_loopback_target(asio::ip::make_address_v4(asio::ip::v4_mapped, v6));
    return v6.is_loopback() || v6.is_unspecified();
}

rt::Task<Upstream> proxy_egress::connect_direct(std::string host, std::uint16_t port, bool allow_loopback) {
    auto ex = co_await asio::this_coro::executor;
    tcp::resolver resolver(ex);
    auto [rec, results] = co_await resolver.async_resolve(host, std::to_string(port), tcp::resolver::numeric_service,
                                                          asio::as_tuple(asio::use_awaitable));
    if (rec) co_return connect_failed(host, port, error_text(rec));
    boost::system::error_code last = asio::error::host_not_found;
    bool skipped = false;
    for (const auto& entry : results) {
        auto ep = entry.endpoint();
        if (!allow_loopback && vpn_direct::is_loopback_target(ep.address())) {
            skipped = true;
            continue;
        }
        tcp::socket s(ex);
        auto [cec] = co_await s.async_connect(ep, asio::as_tuple(asio::use_awaitable));
        if (!cec) {
            boost::system::error_code ignored;
            s.set_option(tcp::no_delay(true), ignored);
            co_return Upstream(std::move(s));
        }
        last = cec;
    }
    if (skipped && last == asio::error::host_not_found)
        co_return std::unexpected(RelayFailure{
            fmt::format("target {}:{} is a loopback address, refused for a client on another host", host, port), true});
    co_return connect_failed(host, port, error_text(last));
}

rt::Task<Upstream> vpn_direct::vpn_direct_relay(const RelayContext& /*ctx*/, std::string host, std::uint16_t port,
                                                bool client_on_loopback) {
    return proxy_egress::connect_direct(std::move(host), port, client_on_loopback);
}

}  // namespace orv
