// The maker's two web-service domains: which one an origin belongs to, their built-in settings, and the
// shape test for regional hosts of a domain.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace orv {

// Which web-service domain an origin belongs to. `none` stands for an origin in neither domain; every
// host test refuses everything for it.
enum class ServiceEnvironment { primary, secondary, none };

// Deployment values of the web service. The process default comes from the build; tests and the stand-in
// service build their own.
struct ServiceSettings {
    std::string primary_domain;
    std::string secondary_domain;
    // Default web origins ("https://www.<domain>", a port allowed for test servers), no trailing slash.
    std::string primary_web_origin;
    std::string secondary_web_origin;
    // Tenant labels shared by both domains; "<label>.<domain>" is always trusted.
    std::vector<std::string> tenant_labels;
    // A CA bundle (PEM) used instead of the system one when not empty.
    std::string ca_file;
    // Host name overrides for the HTTP client, each "host:port:address".
    std::vector<std::string> resolve;
    // Base64 of the minisign public key file that the update packages are verified with.
    std::string updater_public_key;
};

// The settings built into the program, made once on first use.
const ServiceSettings& default_service_settings();

// Splits a comma-separated list of labels, dropping empty entries.
std::vector<std::string> split_labels(std::string_view csv);

// The environment's service domain, or empty for `none`.
std::string_view service_domain(const ServiceSettings& s, ServiceEnvironment env);
// The environment's default web origin, or empty for `none`.
std::string_view default_web_origin(const ServiceSettings& s, ServiceEnvironment env);
// The word a region directory names the environment by: "prod", "dev", or empty for `none`.
std::string_view directory_environment(ServiceEnvironment env);
// The environment whose default web origin is exactly `origin`; `none` otherwise.
ServiceEnvironment environment_for_web_origin(const ServiceSettings& s, std::string_view origin);

// "<label>.<domain>" for each tenant label; empty for `none`.
std::vector<std::string> tenant_hosts(const ServiceSettings& s, ServiceEnvironment env);
bool is_tenant_host(const ServiceSettings& s, std::string_view host, ServiceEnvironment env);

namespace native_waf {

// True when `host` is a label, "." and the environment's service domain, compared byte for byte, with a
// label of 1 to 63 characters from a-z, 0-9 and "-", neither beginning nor ending with "-", and not "www".
bool is_regional_host(std::string_view host, ServiceEnvironment env,
                      const ServiceSettings& s = default_service_settings());

}  // namespace native_waf

}  // namespace orv
