#include "services/registry/registry_hosts.hpp"

namespace orv::registry {
namespace {
constexpr std::string_view kPlatformType = "orvantix-platform";
}

bool is_platform_record(const Host& host) {
    if (host.host_type == kPlatformType) return true;
    auto it = host.extra.find("host_type");
    return it != host.extra.end() && it->second.is_string() &&
           it->second.get_ref<const std::string&>() == kPlatformType;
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
