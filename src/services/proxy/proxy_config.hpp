// The request of one VPN start: where the local proxy listens, its optional credentials, where its traffic
// leaves the machine, and the tunnel helper's settings. Read once from the `config` argument of `vpn_start`.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "core/json.hpp"
#include "services/ssh/ssh_service.hpp"

namespace orv {

struct ProxyAuthConfig {
    std::string username;
    std::string password;
};

struct DirectEgress {};
struct SshEgressConfig {
    std::string host_id;
    std::string host_label;
    std::shared_ptr<SshConnectParams> params;
};
using EgressConfig = std::variant<DirectEgress, SshEgressConfig>;

struct ProxyConfig {
    std::string listen_host;
    std::uint16_t port = 0;
    std::optional<ProxyAuthConfig> auth;
    EgressConfig egress;
    std::optional<std::string> tun_dns_mode;
    std::optional<std::string> tun_dns_server;
    std::optional<std::uint32_t> tun_max_sessions;
    std::optional<std::string> rule_url;
};

namespace proxy_config {
// The first rule the value breaks ("missing field `port`", "invalid type: ...", "unknown variant ..."), or
// the record. Unknown keys are ignored; null stands for a missing optional field.
Result<ProxyConfig> read(const json::Value& v);
Result<ProxyAuthConfig> read_auth(const json::Value& v);
Result<EgressConfig> read_egress(const json::Value& v);
Result<SshConnectParams> read_ssh_params(const json::Value& v);
}  // namespace proxy_config

}  // namespace orv

namespace orv::json {
template <>
struct Decode<ProxyConfig> {
    static Result<ProxyConfig> from(const Value& v) { return proxy_config::read(v); }
};
}  // namespace orv::json
