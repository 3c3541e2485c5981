/*
 * Tests a host for the platform marker and for a usable address and ports, and renders id lists as
 * text; the functions share no state and work independently.
 */
#include "services/registry/registry_hosts.hpp"

#include <fmt/format.h>

#include "core/utf8.hpp"

namespace orv::registry {
namespace {
constexpr std::string_view kPlatformType = "orvantix-platform";
}

bool is_platform_record(const Host& host) {
    if (host.host_type == kPlatformType) return true;
    auto it = host.extra.find("host_type");
    // The string test comes first because get_ref needs a value that holds a string.
    return it != host.extra.end() && it->second.is_string() &&
           it->second.get_ref<const std::string&>() == kPlatformType;
}

Status check_host_values(const Host& host) {
    if (utf8::is_blank(host.address)) return fail("Host address must not be empty");
    // The first bad port ends the check: with port 0 and ssh_config.port 70000, the error names
    // only 0.
    for (auto port : {host.port, host.ssh_config.port}) {
        if (port < 1 || port > 65535)
            return fail(fmt::format("Port must be an integer between 1 and 65535 (got {})", port));
    }
    return {};
}

std::string debug_id_list(const std::vector<std::string>& ids) {
    std::string out = "[";
    for (std::size_t i = 0; i < ids.size(); ++i) {
        if (i > 0) out += ", ";
        out += '"';
        for (char c : ids[i]) {
            if (c == '"' || c == '\\') out += '\\';
            out += c;
        }
        out += '"';
    }
    out += ']';
    return out;
}

}  // namespace orv::registry
