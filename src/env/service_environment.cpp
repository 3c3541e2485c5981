#include "env/service_environment.hpp"

#include <algorithm>

namespace orv {

const ServiceSettings& default_service_settings() {
    static const ServiceSettings settings{
        .primary_domain = ORV_PRIMARY_DOMAIN,
        .secondary_domain = ORV_SECONDARY_DOMAIN,
        .primary_web_origin = ORV_DEFAULT_WEB_ORIGIN,
        .secondary_web_origin = ORV_SECONDARY_WEB_ORIGIN,
        .tenant_labels = split_labels(ORV_TENANT_LABELS),
        .ca_file = {},
        .resolve = {},
        .updater_public_key = ORV_UPDATER_PUBKEY,
    };
    return settings;
}

std::vector<std::string> split_labels(std::string_view csv) {
    std::vector<std::string> out;
    while (!csv.empty()) {
        auto comma = csv.find(',');
        auto item = csv.substr(0, comma);
        if (!item.empty()) out.emplace_back(item);
        if (comma == std::string_view::npos) break;
        csv.remove_prefix(comma + 1);
    }
    return out;
}

std::string_view service_domain(const ServiceSettings& s, ServiceEnvironment env) {
    switch (env) {
        case ServiceEnvironment::primary:
            return s.primary_domain;
        case ServiceEnvironment::secondary:
            return s.secondary_domain;
        case ServiceEnvironment::none:
            break;
    }
    return {};
}

std::string_view default_web_origin(const ServiceSettings& s, ServiceEnvironment env) {
    switch (env) {
        case ServiceEnvironment::primary:
            return s.primary_web_origin;
        case ServiceEnvironment::secondary:
            return s.secondary_web_origin;
        case ServiceEnvironment::none:
            break;
    }
    return {};
}

std::string_view directory_environment(ServiceEnvironment env) {
    switch (env) {
        case ServiceEnvironment::primary:
            return "prod";
        case ServiceEnvironment::secondary:
            return "dev";
        case ServiceEnvironment::none:
            break;
    }
    return {};
}

ServiceEnvironment environment_for_web_origin(const ServiceSettings& s, std::string_view origin) {
    if (!s.primary_web_origin.empty() && origin == s.primary_web_origin) return ServiceEnvironment::primary;
    if (!s.secondary_web_origin.empty() && origin == s.secondary_web_origin) return ServiceEnvironment::secondary;
    return ServiceEnvironment::none;
}

std::vector<std::string> tenant_hosts(const ServiceSettings& s, ServiceEnvironment env) {
    std::vector<std::string> out;
    auto domain = service_domain(s, env);
    if (domain.empty()) return out;
    for (const auto& label : s.tenant_labels) out.push_back(label + "." + std::string(domain));
    return out;
}

bool is_tenant_host(const ServiceSettings& s, std::string_view host, ServiceEnvironment env) {
    auto domain = service_domain(s, env);
    if (domain.empty() || host.size() <= domain.size() + 1) return false;
    if (!host.ends_with(domain) || host[host.size() - domain.size() - 1] != '.') return false;
    auto label = host.substr(0, host.size() - domain.size() - 1);
    return std::ranges::find(s.tenant_labels, label) != s.tenant_labels.end();
}

namespace native_waf {
namespace {

bool label_char(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; }

}  // namespace

bool is_regional_host(std::string_view host, ServiceEnvironment env, const ServiceSettings& s) {
    auto domain = service_domain(s, env);
    if (domain.empty() || host.size() <= domain.size() + 1) return false;
    if (!host.ends_with(domain) || host[host.size() - domain.size() - 1] != '.') return false;
    auto label = host.substr(0, host.size() - domain.size() - 1);
    if (label.empty() || label.size() > 63 || label == "www") return false;
    if (label.front() == '-' || label.back() == '-') return false;
    return std::ranges::all_of(label, label_char);
}

}  // namespace native_waf

}  // namespace orv
