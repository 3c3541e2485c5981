// What a proxy client sends first (an HTTP request head, a "host:port" authority) and a VPN ruleset file, from
// arbitrary bytes. The first byte picks the reader. Besides not crashing: the reader's end of a head is where
// the parser finds it; a head that parses is sent upstream as a head that parses again to the same request
// line and the same end-to-end headers, with "Connection: close" last; an authority without a colon is the
// host itself on the default port; a ruleset never holds more rules than it has lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/text.hpp"
#include "services/proxy/proxy_head.hpp"
#include "services/proxy/vpn_rules.hpp"

namespace {

using namespace orv;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

bool hop_by_hop(std::string_view name) {
    for (std::string_view h : {"keep-alive", "connection", "proxy-connection", "proxy-authorization"})
        if (text::ascii_iequal(name, h)) return true;
    return false;
}

void request_head(std::string_view input) {
    // The reader hands the parser exactly the head it delimits, so the two agree on where a head ends.
    auto end = proxy_server::find_head_end(input);
    auto head = proxy_server::parse_request_head(input);
    check(head || head.error() != "incomplete http head" || !end);
    if (end) check(proxy_server::parse_request_head(input.substr(0, *end)).has_value() == head.has_value());
    if (!head) return;
    check(end.has_value());
    check(!head->method.empty() && !head->target.empty());
    check(head->headers.size() <= proxy_server::kMaxHeaders);
    const std::string sent = proxy_server::forwarded_head(*head, head->target);
    // The sent head carries one header line more than it kept: a full head of 64 gains "Connection: close".
    auto again = proxy_server::parse_request_head(sent, proxy_server::kMaxHeaders + 1);
    check(again.has_value());
    check(again->method == head->method && again->target == head->target && again->minor == head->minor);
    check(!again->headers.empty() && again->headers.back().name == "Connection" &&
          again->headers.back().value == "close");
    std::size_t kept = 0;
    for (const auto& h : head->headers) {
        if (hop_by_hop(h.name)) continue;
        check(kept + 1 < again->headers.size());
        check(again->headers[kept].name == h.name && again->headers[kept].value == h.value);
        ++kept;
    }
    check(kept + 1 == again->headers.size());
}

void authority(std::string_view input) {
    auto parsed = proxy_server::parse_host_port(input, 8080);
    if (input.find(':') == std::string_view::npos && !input.starts_with('[')) {
        check(parsed.has_value() && parsed->first == input && parsed->second == 8080);
    }
}

void ruleset(std::string_view input) {
    auto rules = vpn_rules::parse_ruleset(input);
    if (!rules) return;
    const auto lines = static_cast<std::size_t>(std::count(input.begin(), input.end(), '\n')) + 1;
    check(rules->rule_count() + rules->skipped_lines <= lines);
    for (std::string_view host : {"example.com", "a.b.example.com", "10.1.2.3", "", "."}) (void)rules->action_for(host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
    switch (data[0] % 3) {
        case 0:
            request_head(input);
            break;
        case 1:
            authority(input);
            break;
        default:
            ruleset(input);
            break;
    }
    return 0;
}
