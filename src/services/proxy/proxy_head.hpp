// Readers of what a proxy client sends first: an HTTP/1.x request head and a "host:port" authority. They
// see bytes straight from the network and touch nothing else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/result.hpp"

namespace orv::proxy_server {

inline constexpr std::size_t kMaxHeaders = 64;

// "[v6]:port", "host:port" or "host" (then `default_port`); "unterminated IPv6 literal" or "bad port". A port
// is decimal digits only: no sign, which resolvers and servers read in different ways.
Result<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text, std::uint16_t default_port);

// A parsed HTTP/1.x request head.
struct HttpHeader {
    std::string_view name;
    std::string_view value;
};
struct HttpRequestHead {
    std::string_view method;
    std::string_view target;
    int minor = 1;
    std::vector<HttpHeader> headers;
};
// Where the head in `buffer` ends (one past its empty line), by the line rules of `parse_request_head`: lines
// end in LF with an optional CR before it, empty lines before the request line are skipped. None while the
// head is not complete.
std::optional<std::size_t> find_head_end(std::string_view buffer);
// Parses a head as `find_head_end` delimits it, with room for `max_headers` header lines; the error is the
// text after "bad http: " (or "incomplete http head").
Result<HttpRequestHead> parse_request_head(std::string_view head, std::size_t max_headers = kMaxHeaders);
// The head sent upstream for a forwarded request: hop-by-hop headers left out, "Connection: close" last.
std::string forwarded_head(const HttpRequestHead& req, std::string_view path);

}  // namespace orv::proxy_server
