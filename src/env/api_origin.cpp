#include "env/api_origin.hpp"

#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>

#include "env/region_directory.hpp"

namespace orv::api_origin {

std::optional<std::string> trusted_regional_origin(std::string_view host, ServiceEnvironment env) {
    return region_directory::Cache::global().trusted_regional_origin(host, env);
}

std::string endpoint_url(std::string_view service_url, std::string_view origin) {
    auto parsed = boost::urls::parse_uri(service_url);
    if (!parsed) return std::string(service_url);
    const auto& url = *parsed;
    std::string out(origin);
    // A web URL with a host always has a path; its empty path is serialised as "/".
    auto scheme = url.scheme_id();
    bool web = scheme == boost::urls::scheme::http || scheme == boost::urls::scheme::https;
    if (web && url.has_authority() && url.encoded_path().empty()) out += '/';
    out += std::string_view(url.encoded_resource());
    return out;
}

}  // namespace orv::api_origin
