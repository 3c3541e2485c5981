#include "utils/service_hosts.hpp"

#include <boost/url/parse.hpp>

#include <mutex>
#include <set>

#include "env/api_origin.hpp"
#include "env/env.hpp"
#include "utils/http_client.hpp"

namespace orv {

namespace {

constexpr std::string_view kHttps = "https://";

ServiceEnvironment kBoth[] = {ServiceEnvironment::primary, ServiceEnvironment::secondary};

bool is_www_host(std::string_view host) {
    const auto& s = default_service_settings();
    for (auto env : kBoth) {
        auto domain = service_domain(s, env);
        if (!domain.empty() && host == "www." + std::string(domain)) return true;
    }
    return false;
}

// The origins the environment names for the web service, read once.
const std::set<std::string>& configured_origins() {
    static const std::set<std::string> origins = [] {
        const auto& web = default_service_settings().primary_web_origin;
        auto o = env::read_service_origins(web);
        std::set<std::string> out;
        for (const auto& url : {web, default_service_settings().secondary_web_origin, o.sync_base_url, o.mesh_base_url,
                                o.share_base_url, o.update_base_url}) {
            auto origin = http::origin_of(url);
            if (!origin.empty()) out.insert(origin);
        }
        return out;
    }();
    return origins;
}

}  // namespace

namespace auth_service {

std::optional<std::string> canonical_origin(std::string_view host, ServiceEnvironment env) {
    return api_origin::canonical_origin(host, env);
}

bool is_trusted_api_origin(std::string_view origin, ServiceEnvironment env) {
    if (origin.size() <= kHttps.size() || !origin.starts_with(kHttps)) return false;
    return canonical_origin(origin.substr(kHttps.size()), env).has_value();
}

bool is_service_url(std::string_view url) {
    if (!url.starts_with(kHttps)) return false;
    auto host = url.substr(kHttps.size());
    const auto& s = default_service_settings();
    for (auto env : kBoth)
        if (native_waf::is_regional_host(host, env, s) && !is_tenant_host(s, host, env)) return true;
    return false;
}

}  // namespace auth_service

namespace native_waf {

bool is_regional_pattern_host(std::string_view host) {
    for (auto env : kBoth)
        if (is_regional_host(host, env)) return true;
    return false;
}

bool is_service_host(std::string_view host) {
    if (is_www_host(host)) return true;
    for (auto env : kBoth)
        if (auth_service::canonical_origin(host, env)) return true;
    return false;
}

bool is_service_origin_url(std::string_view url) {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed || parsed->scheme_id() != boost::urls::scheme::https || !parsed->has_authority()) return false;
    if (parsed->has_userinfo()) return false;
    if (parsed->has_port() && !parsed->port().empty() && parsed->port_number() != 443) return false;
    return is_service_host(std::string_view(parsed->encoded_host()));
}

bool may_receive_session(std::string_view url) {
    if (is_service_origin_url(url)) return true;
    auto origin = http::origin_of(url);
    return !origin.empty() && configured_origins().contains(origin);
}

}  // namespace native_waf

}  // namespace orv
