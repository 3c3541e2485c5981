#include "framework/config.hpp"

#include <fmt/format.h>

namespace orv::framework {

namespace {

// "www.<domain>" with an optional port dropped: the policy names hosts, the origin may carry a test port.
std::string www_host(std::string_view domain) { return fmt::format("www.{}", domain); }

bool starts_with_origin(std::string_view uri, std::string_view origin) {
    if (!uri.starts_with(origin)) return false;
    if (uri.size() == origin.size()) return true;
    char next = uri[origin.size()];
    return next == '/' || next == '?' || next == '#';
}

}  // namespace

std::string content_security_policy(const ServiceSettings& s, const std::vector<std::string>& script_hashes) {
    const std::string app_scheme = fmt::format("{}:", kAppScheme);
    std::string script_src = "'self' 'unsafe-inline'";
    for (const auto& h : script_hashes) script_src += " " + h;
    return fmt::format(
        "default-src 'self' {scheme} {origin}; "
        "connect-src {scheme} {origin} http://127.0.0.1:* wss://{w1} wss://*.{d1} wss://{w2} wss://*.{d2} "
        "ws://127.0.0.1:* ws://localhost:*; "
        "script-src {script}; "
        "style-src 'self' 'unsafe-inline'; "
        "img-src 'self' data: {scheme} {origin}; "
        "font-src 'self' data:",
        fmt::arg("scheme", app_scheme), fmt::arg("origin", kAppOrigin), fmt::arg("w1", www_host(s.primary_domain)),
        fmt::arg("d1", s.primary_domain), fmt::arg("w2", www_host(s.secondary_domain)),
        fmt::arg("d2", s.secondary_domain), fmt::arg("script", script_src));
}

std::string update_endpoint(const ServiceSettings& s) {
    return s.primary_web_origin + "/api/terminal/checkupdate/{{target}}-{{arch}}/last.yml";
}

bool is_local_page(std::string_view uri, std::optional<std::string_view> dev_server) {
    if (starts_with_origin(uri, kAppOrigin)) return true;
    if (!dev_server) return false;
    std::string_view dev = *dev_server;
    if (dev.ends_with('/')) dev.remove_suffix(1);
    return starts_with_origin(uri, dev);
}

bool dev_server_allowed() {
#ifdef NDEBUG
    return false;
#else
    return true;
#endif
}

}  // namespace orv::framework
