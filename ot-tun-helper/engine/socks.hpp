// The SOCKS5 client side (no authentication, or user name and password) that every tunnelled flow and every
// DNS-over-TCP query opens to the local proxy.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string>
#include <variant>

#include "cli.hpp"
#include "result.hpp"

namespace ottun::engine {

struct DomainTarget {
    std::string name;
    std::uint16_t port = 0;
};
using SocksTarget = std::variant<SocketAddress, DomainTarget>;

std::string target_text(const SocksTarget& target);

// Connects `socket` to the proxy and asks it for `target`; the error names the step that failed.
boost::asio::awaitable<Status> socks_connect(boost::asio::ip::tcp::socket& socket, const ProxyUrl& proxy,
                                             const SocksTarget& target);

}  // namespace ottun::engine
