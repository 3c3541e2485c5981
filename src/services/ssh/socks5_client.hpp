// A SOCKS5 client (RFC 1928), CONNECT only, offering no authentication: the socket it gives back carries the
// stream to the target, for the SSH connection to take over.
#pragma once

#include <boost/asio/ip/tcp.hpp>

#include <cstdint>
#include <string>
#include <vector>

#include "core/result.hpp"
#include "core/runtime.hpp"

namespace orv::socks5 {

// The address part of a request: IPv4 (type 1), IPv6 without brackets (type 4), anything else a name (type
// 3) that the proxy resolves. Followed by the port, big-endian.
Result<std::vector<std::uint8_t>> encode_target(const std::string& host, std::uint16_t port);

// The text for a reply code other than 0.
std::string reply_error(std::uint8_t code);

// Splits "host:port" ("[v6]:port" too).
Result<std::pair<std::string, std::uint16_t>> split_host_port(const std::string& text);

// The system resolver's addresses for host:port, in its order (an IP literal without asking it). Blocking.
Result<std::vector<boost::asio::ip::tcp::endpoint>> resolve_tcp(const std::string& host, std::uint16_t port);

// Connects to `proxy` (host:port; only its first resolved address is dialled) and asks it for a stream to
// host:port. Fails with the texts a user sees ("Proxy server unreachable", "Connection refused", ...).
rt::Task<Result<boost::asio::ip::tcp::socket>> connect(std::string proxy, std::string host, std::uint16_t port);

}  // namespace orv::socks5
