#include "services/proxy/proxy_head.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <optional>

#include "core/text.hpp"

namespace orv::proxy_server {

Result<std::pair<std::string, std::uint16_t>> parse_host_port(std::string_view text, std::uint16_t default_port) {
    std::string_view host;
    std::optional<std::string_view> port_text;
    if (text.starts_with('[')) {
        auto close = text.find(']', 1);
        if (close == std::string_view::npos) return fail("unterminated IPv6 literal");
        host = text.substr(1, close - 1);
        if (close + 1 < text.size() && text[close + 1] == ':') port_text = text.substr(close + 2);
    } else {
        auto colon = text.rfind(':');
        if (colon != std::string_view::npos && colon > 0) {
            host = text.substr(0, colon);
            port_text = text.substr(colon + 1);
        } else {
            host = text;
        }
    }
    if (!port_text) return std::pair{std::string(host), default_port};
    auto digits = *port_text;
    if (digits.empty()) return fail("bad port");
    std::uint32_t value = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return fail("bad port");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return fail("bad port");
    }
    return std::pair{std::string(host), static_cast<std::uint16_t>(value)};
}

namespace {

bool is_token_char(char c) {
    if (c >= 'a' && c <= 'z') return true;
    if (c >= 'A' && c <= 'Z') return true;
    if (c >= '0' && c <= '9') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Splits off one line ending in LF (an optional CR before it dropped); false when none is left.
bool next_line(std::string_view& rest, std::string_view& line) {
    auto lf = rest.find('\n');
    if (lf == std::string_view::npos) return false;
    line = rest.substr(0, lf);
    if (line.ends_with('\r')) line.remove_suffix(1);
    rest.remove_prefix(lf + 1);
    return true;
}

Result<int> parse_version(std::string_view v) {
    if (v == "HTTP/1.1") return 1;
    if (v == "HTTP/1.0") return 0;
    return fail("invalid HTTP version");
}

Status parse_request_line(std::string_view line, HttpRequestHead& out) {
    auto sp1 = line.find(' ');
    if (sp1 == std::string_view::npos || sp1 == 0) return fail("invalid token");
    out.method = line.substr(0, sp1);
    if (!std::all_of(out.method.begin(), out.method.end(), is_token_char)) return fail("invalid token");
    auto rest = line.substr(sp1 + 1);
    auto sp2 = rest.find(' ');
    if (sp2 == std::string_view::npos || sp2 == 0) return fail("invalid token");
    out.target = rest.substr(0, sp2);
    for (unsigned char c : out.target)
        if (c <= 0x20 || c == 0x7F) return fail("invalid token");
    auto version = parse_version(rest.substr(sp2 + 1));
    if (!version) return fail(version.error());
    out.minor = *version;
    return {};
}

Result<HttpHeader> parse_header_line(std::string_view line) {
    auto colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return fail("invalid header name");
    auto name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_token_char)) return fail("invalid header name");
    auto value = line.substr(colon + 1);
    for (unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7F) return fail("invalid header value");
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.remove_suffix(1);
    return HttpHeader{name, value};
}

}  // namespace

std::optional<std::size_t> find_head_end(std::string_view buffer) {
    std::string_view rest = buffer;
    std::string_view line;
    bool request_line_seen = false;
    while (next_line(rest, line)) {
        if (!line.empty())
            request_line_seen = true;
        else if (request_line_seen)
            return buffer.size() - rest.size();
    }
    return std::nullopt;
}

Result<HttpRequestHead> parse_request_head(std::string_view head, std::size_t max_headers) {
    std::string_view rest = head;
    std::string_view line;
    // Empty lines before the request line are skipped, as HTTP/1.1 allows.
    do {
        if (!next_line(rest, line)) return fail("incomplete http head");
    } while (line.empty());
    HttpRequestHead req;
    if (auto ok = parse_request_line(line, req); !ok) return fail(ok.error());
    for (;;) {
        if (!next_line(rest, line)) return fail("incomplete http head");
        if (line.empty()) break;
        if (req.headers.size() == max_headers) return fail("too many headers");
        auto h = parse_header_line(line);
        if (!h) return fail(h.error());
        req.headers.push_back(*h);
    }
    return req;
}

std::string forwarded_head(const HttpRequestHead& req, std::string_view path) {
    std::string out = fmt::format("{} {} HTTP/1.{}\r\n", req.method, path, req.minor);
    for (const auto& h : req.headers) {
        if (text::ascii_iequal(h.name, "keep-alive") || text::ascii_iequal(h.name, "connection") ||
            text::ascii_iequal(h.name, "proxy-connection") || text::ascii_iequal(h.name, "proxy-authorization"))
            continue;
        out += fmt::format("{}: {}\r\n", h.name, h.value);
    }
    out += "Connection: close\r\n\r\n";
    return out;
}

}  // namespace orv::proxy_server
