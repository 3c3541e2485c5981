// Settings and region-directory documents for the tests of this folder.
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"
#include "env/service_environment.hpp"

namespace orv::testing {

inline ServiceSettings test_settings(std::string primary_origin = "https://www.orvtest.localhost",
                                     std::string secondary_origin = "https://www.orvdev.localhost") {
    ServiceSettings s;
    s.primary_domain = "orvtest.localhost";
    s.secondary_domain = "orvdev.localhost";
    s.primary_web_origin = std::move(primary_origin);
    s.secondary_web_origin = std::move(secondary_origin);
    s.tenant_labels = {"eu", "us", "ap", "sa"};
    return s;
}

inline json::Value region(std::string code, std::vector<std::string> hosts) {
    return json::Value{
        {"code", std::move(code)}, {"sso_only", true}, {"login_path", "/login_sso"}, {"hosts", std::move(hosts)}};
}

// A valid document for `env`: one region with the tenant hosts, and a second one with `extra` hosts.
inline json::Value directory_doc(const ServiceSettings& s, ServiceEnvironment env, std::uint64_t revision = 1,
                                 std::uint64_t ttl = 60, std::vector<std::string> extra = {}) {
    json::Value regions = json::Value::array();
    regions.push_back(region("tenants", tenant_hosts(s, env)));
    if (!extra.empty()) regions.push_back(region("eu-west_2", std::move(extra)));
    return json::Value{{"schema_version", 1},
                       {"environment", std::string(directory_environment(env))},
                       {"revision", revision},
                       {"ttl_seconds", ttl},
                       {"canonical_origin", std::string(default_web_origin(s, env))},
                       {"regions", std::move(regions)}};
}

}  // namespace orv::testing
