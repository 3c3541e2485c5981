#include "services/proxy/proxy_config.hpp"

#include <fmt/format.h>

namespace orv::proxy_config {

namespace {

// Reads one field of an object: required fields name themselves when missing.
class Fields {
public:
    explicit Fields(const json::Value& v) : v_(v) {}

    template <typename T>
    Result<T> required(const char* key) const {
        auto it = v_.find(key);
        if (it == v_.end()) return fail(fmt::format("missing field `{}`", key));
        return json::decode<T>(*it);
    }
    template <typename T>
    Result<std::optional<T>> optional(const char* key) const {
        auto it = v_.find(key);
        if (it == v_.end()) return std::optional<T>{};
        return json::decode<std::optional<T>>(*it);
    }
    const json::Value* find(const char* key) const {
        auto it = v_.find(key);
        return it == v_.end() ? nullptr : &*it;
    }

private:
    const json::Value& v_;
};

Status expect_object(const json::Value& v, std::string_view name) {
    if (!v.is_object()) return fail(json::invalid_type(v, fmt::format("struct {}", name)));
    return {};
}

}  // namespace

#define ORV_READ(var, expr)                                \
    auto var##_r = (expr);                                 \
    if (!var##_r) return fail(std::move(var##_r.error())); \
    auto var = std::move(*var##_r)

Result<ProxyAuthConfig> read_auth(const json::Value& v) {
    if (auto ok = expect_object(v, "ProxyAuthConfig"); !ok) return fail(ok.error());
    Fields f(v);
    ORV_READ(username, f.required<std::string>("username"));
    ORV_READ(password, f.required<std::string>("password"));
    return ProxyAuthConfig{std::move(username), std::move(password)};
}

Result<SshConnectParams> read_ssh_params(const json::Value& v) {
    if (auto ok = expect_object(v, "SshConnectParams"); !ok) return fail(ok.error());
    Fields f(v);
    SshConnectParams p;
    ORV_READ(host, f.required<std::string>("host"));
    ORV_READ(port, f.required<std::uint16_t>("port"));
    ORV_READ(username, f.required<std::string>("username"));
    ORV_READ(password, f.optional<std::string>("password"));
    ORV_READ(key, f.optional<std::string>("privateKeyPem"));
    ORV_READ(passphrase, f.optional<std::string>("passphrase"));
    ORV_READ(socks, f.optional<std::string>("socks5Proxy"));
    ORV_READ(identity, f.optional<std::string>("hostKeyIdentity"));
    p.host = std::move(host);
    p.port = port;
    p.username = std::move(username);
    p.password = std::move(password);
    p.private_key_pem = std::move(key);
    p.passphrase = std::move(passphrase);
    p.socks5_proxy = std::move(socks);
    p.host_key_identity = std::move(identity);
    return p;
}

Result<EgressConfig> read_egress(const json::Value& v) {
    if (auto ok = expect_object(v, "EgressConfig"); !ok) return fail(ok.error());
    Fields f(v);
    ORV_READ(tag, f.required<std::string>("type"));
    if (tag == "direct") return EgressConfig{DirectEgress{}};
    if (tag != "ssh") return fail(fmt::format("unknown variant `{}`, expected `direct` or `ssh`", tag));
    ORV_READ(host_id, f.required<std::string>("hostId"));
    ORV_READ(host_label, f.required<std::string>("hostLabel"));
    const json::Value* params = f.find("params");
    if (params == nullptr) return fail(std::string("missing field `params`"));
    ORV_READ(p, read_ssh_params(*params));
    return EgressConfig{
        SshEgressConfig{std::move(host_id), std::move(host_label), std::make_shared<SshConnectParams>(std::move(p))}};
}

Result<ProxyConfig> read(const json::Value& v) {
    if (auto ok = expect_object(v, "ProxyConfig"); !ok) return fail(ok.error());
    Fields f(v);
    ProxyConfig c;
    ORV_READ(listen_host, f.required<std::string>("listenHost"));
    ORV_READ(port, f.required<std::uint16_t>("port"));
    c.listen_host = std::move(listen_host);
    c.port = port;
    if (const json::Value* auth = f.find("auth"); auth != nullptr && !auth->is_null()) {
        ORV_READ(a, read_auth(*auth));
        c.auth = std::move(a);
    }
    const json::Value* egress = f.find("egress");
    if (egress == nullptr) return fail(std::string("missing field `egress`"));
    ORV_READ(e, read_egress(*egress));
    c.egress = std::move(e);
    ORV_READ(dns_mode, f.optional<std::string>("tunDnsMode"));
    ORV_READ(dns_server, f.optional<std::string>("tunDnsServer"));
    ORV_READ(max_sessions, f.optional<std::uint32_t>("tunMaxSessions"));
    ORV_READ(rule_url, f.optional<std::string>("ruleUrl"));
    c.tun_dns_mode = std::move(dns_mode);
    c.tun_dns_server = std::move(dns_server);
    c.tun_max_sessions = max_sessions;
    c.rule_url = std::move(rule_url);
    return c;
}

#undef ORV_READ

}  // namespace orv::proxy_config
